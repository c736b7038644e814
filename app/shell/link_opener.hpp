// Hands an outside address to the desktop's default handler (browser, mail, dialler).
#pragma once

#include <string>

namespace xelvo::shell {

// Whether the address is one the desktop may open for the page: http, https, mailto, tel.
bool is_desktop_link(const std::string& address);

// Opens a desktop link with the default handler; anything else is ignored. Never navigates
// the web view.
void open_outside_link(const std::string& address);

}  // namespace xelvo::shell
