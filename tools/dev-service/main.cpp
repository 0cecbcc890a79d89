// lumo-dev-service [--host H] [--port N] [--storage DIR] [--public-url URL]
// Serves until SIGINT/SIGTERM or POST /control/shutdown. See README.md.

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>

#include "dev_service.h"

int main(int argc, char** argv) {
  devsvc::Options options;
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
    } else {
      std::cerr << "usage: lumo-dev-service [--host 127.0.0.1] [--port 0] [--storage DIR] [--public-url URL]\n";
      return 2;
    }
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
