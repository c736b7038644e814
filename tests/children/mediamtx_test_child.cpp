// Stands in for MediaMTX in tests. It runs the script in the file "child-script" beside
// the path it was started as (the test's resource directory), one command per line:
//   out TEXT       TEXT and a line feed on standard output
//   err TEXT       the same on standard error
//   rawout BYTES   BYTES with \r \n \\ \xNN escapes, nothing added, on standard output
//   rawerr BYTES   the same on standard error
//   record PATH    writes its arguments, environment and open descriptors to PATH
//   pid PATH       writes its process id to PATH
//   ignore-term    ignores SIGTERM
//   on-term PATH   on SIGTERM writes "SIGTERM" to PATH and exits with status 0
//   exit N         exits with status N
//   signal N       dies by signal N
//   api            listens on the configuration's apiAddress (127.0.0.1:PORT) and, after the
//                  last line, answers every request there with a 200 path status, one viewer
// After the last line it waits until it is killed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

const char* term_note_path = nullptr;

void note_term(int) {
  const int fd = ::open(term_note_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, "SIGTERM", 7);
    ::close(fd);
  }
  ::_exit(0);
}

std::string unescape(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 'r') {
      bytes += '\r';
    } else if (next == 'n') {
      bytes += '\n';
    } else if (next == 'x' && i + 2 < text.size()) {
      bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += next;
    }
  }
  return bytes;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(90);
    done += static_cast<std::size_t>(n);
  }
}

// The descriptors are listed first, so that only inherited ones show.
void record(const std::string& path, int argc, char** argv) {
  std::string fds;
  DIR* directory = ::opendir("/proc/self/fd");
  const int own = directory != nullptr ? ::dirfd(directory) : -1;
  while (dirent* entry = directory != nullptr ? ::readdir(directory) : nullptr) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    fds += "fd " + std::string(entry->d_name) + "\n";
  }
  if (directory != nullptr) ::closedir(directory);
  std::ofstream out(path);
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  for (char** entry = environ; *entry != nullptr; ++entry) out << "env " << *entry << "\n";
  out << fds << "end\n";
}

// The configuration names the control API as "apiAddress: 127.0.0.1:<port>".
int listen_on_api_address(const char* configuration) {
  std::stringstream text;
  text << std::ifstream(configuration).rdbuf();
  std::string line;
  while (std::getline(text, line)) {
    if (!line.starts_with("apiAddress: 127.0.0.1:")) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(line.c_str() + 22)));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
      std::exit(91);
    }
    return fd;
  }
  std::exit(92);
}

[[noreturn]] void answer_api_requests(int listener) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
      "{\"name\":\"dozuzuz\",\"online\":true,\"readers\":[{\"type\":\"webRTCSession\"}]}";
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int api_listener = -1;
  std::string script = argv[0];
  const std::size_t slash = script.rfind('/');
  script =
      (slash == std::string::npos ? std::string(".") : script.substr(0, slash)) + "/child-script";
  std::stringstream lines;
  lines << std::ifstream(script).rdbuf();
  std::string line;
  static std::string term_path;
  while (std::getline(lines, line)) {
    const std::size_t blank = line.find(' ');
    const std::string command = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (command == "out") {
      write_all(STDOUT_FILENO, rest + "\n");
    } else if (command == "err") {
      write_all(STDERR_FILENO, rest + "\n");
    } else if (command == "rawout") {
      write_all(STDOUT_FILENO, unescape(rest));
    } else if (command == "rawerr") {
      write_all(STDERR_FILENO, unescape(rest));
    } else if (command == "record") {
      record(rest, argc, argv);
    } else if (command == "pid") {
      std::ofstream(rest) << ::getpid() << "\n";
    } else if (command == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (command == "on-term") {
      term_path = rest;
      term_note_path = term_path.c_str();
      ::signal(SIGTERM, note_term);
    } else if (command == "exit") {
      return std::atoi(rest.c_str());
    } else if (command == "api") {
      if (argc > 1) api_listener = listen_on_api_address(argv[1]);
    } else if (command == "signal") {
      const int number = std::atoi(rest.c_str());
      ::signal(number, SIG_DFL);
      ::raise(number);
    }
  }
  if (api_listener >= 0) answer_api_requests(api_listener);
  for (;;) ::pause();
}
