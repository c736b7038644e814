// The page's files, served from the executable's GResource under our own origin.
#pragma once

#include <webkit2/webkit2.h>

#include "core/process_state.hpp"

namespace xelvo::shell {

// The policy the page runs under: its own origin for everything, no inline code, no frames,
// no plugins, no form posts, nothing from elsewhere.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "font-src 'self'; connect-src 'self'; media-src 'self' blob:; object-src 'none'; "
    "frame-src 'none'; worker-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

// Registers the scheme on `context` and marks it secure, so the page gets a secure context
// (clipboard, crypto.getRandomValues, ...). Recordings are served from what `state` says was
// last listed; `state` outlives the context.
void register_asset_scheme(WebKitWebContext* context, ProcessState& state);

// Whether `uri` lies within the page's own origin.
bool is_page_origin(const char* uri);

}  // namespace xelvo::shell
