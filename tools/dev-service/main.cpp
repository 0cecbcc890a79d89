// lumo-dev-service [--host H] [--port N] [--storage DIR] [--public-url URL] [--max-body-mb N]
//                  [--password-file FILE]
// Serves until SIGINT/SIGTERM or POST /control/shutdown. See README.md.

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "dev_service.h"
#include "sign_in.h"

namespace {

bool loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Reads a line from the terminal without echoing it.
std::string read_secret(const char* prompt) {
  std::cerr << prompt << std::flush;
  termios saved{};
  const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::cerr << "\n";
  return line;
}

// The pages' password for a service listening beyond loopback: LUMO_DEV_PASSWORD, else typed
// at the terminal, else the hash a previous start saved. A new password is saved as its hash.
// Exit status 2 with a message when there is none.
std::optional<int> choose_password(devsvc::Options& options, std::filesystem::path password_file) {
  if (password_file.empty()) password_file = options.storage / "password.argon2id";
  std::string password;
  if (const char* env = std::getenv("LUMO_DEV_PASSWORD"); env && *env) {
    password = env;
    unsetenv("LUMO_DEV_PASSWORD");
  } else if (std::error_code ec; std::filesystem::exists(password_file, ec)) {
    auto hash = devsvc::load_password_hash(password_file);
    if (!hash.ok()) {
      std::cerr << "lumo-dev-service: " << hash.error().message() << "\n";
      return 2;
    }
    options.password_hash = *hash;
    return std::nullopt;
  } else if (isatty(STDIN_FILENO)) {
    password = read_secret("Senha para abrir as páginas de fora deste computador: ");
  }
  if (password.empty()) {
    std::cerr << "lumo-dev-service: escutar em " << options.host
              << " exige uma senha para as páginas: defina LUMO_DEV_PASSWORD ou inicie num terminal\n";
    return 2;
  }
  auto hash = devsvc::hash_password(password);
  if (!hash.ok()) {
    std::cerr << "lumo-dev-service: " << hash.error().message() << "\n";
    return 1;
  }
  if (auto saved = devsvc::save_password_hash(password_file, *hash); !saved.ok()) {
    std::cerr << "lumo-dev-service: " << saved.error().message() << "\n";
    return 1;
  }
  options.password_hash = *hash;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  devsvc::Options options;
  std::filesystem::path password_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--host" && has_value) {
      options.host = argv[++i];
    } else if (arg == "--port" && has_value) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--storage" && has_value) {
      options.storage = argv[++i];
    } else if (arg == "--public-url" && has_value) {
      options.public_url = argv[++i];
    } else if (arg == "--password-file" && has_value) {
      password_file = argv[++i];
    } else if (arg == "--max-body-mb" && has_value) {
      char* end = nullptr;
      const long mb = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || mb < 1 || mb > 4096) {
        std::cerr << "lumo-dev-service: --max-body-mb takes a whole number of MiB from 1 to 4096\n";
        return 2;
      }
      options.max_body_bytes = static_cast<size_t>(mb) << 20;
    } else {
      std::cerr << "usage: lumo-dev-service [--host 127.0.0.1] [--port 0] [--storage DIR] [--public-url URL]\n"
                   "                        [--max-body-mb 64] [--password-file FILE]\n";
      return 2;
    }
  }

  if (!loopback_host(options.host)) {
    if (auto failed = choose_password(options, password_file)) return *failed;
  }

  // Signals are taken by one thread with sigwait, so stopping the server happens outside a
  // signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  devsvc::DevService service(options);
  std::thread([&service, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    service.stop();
  }).detach();
  return service.run();
}
