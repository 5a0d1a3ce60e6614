// gcp_standin: the Google Cloud stand-in as a program, for end-to-end tests
// and for checking it with Google's own command-line clients.
//
//   gcp_standin --port 0 [--bucket NAME[@LOCATION]]... [--dataset PROJECT:DATASET[@LOCATION]]...
//               [--public-key PEM_FILE] [--require-auth] [--discard-data]
//               [--fault KEY=VALUE]...
//
// Prints the bound port on the first line of standard output, then serves
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "standin.h"

// Builds a GcpStandin from the flags, applied in the order given, then serves until SIGINT or
// SIGTERM. --bucket and --dataset create their resource at once, in location "US" unless an
// @LOCATION suffix follows, and a dataset value splits at its first colon into project and
// dataset. A value flag at the end of the list, an unknown flag, a dataset without a colon, a
// refused key or an unknown fault ends the program with status 2, and a failed Start with 1. Both
// signals are blocked before Start so threads it creates inherit the mask and only sigwait takes
// them.
int main(int argc, char** argv) {
  using lorvane::testing::GcpStandin;
  GcpStandin standin;
  int port = 0;
  auto usage = [&] {
    std::cerr << "usage: " << argv[0]
              << " --port N [--bucket NAME[@LOCATION]]... [--dataset PROJECT:DATASET[@LOCATION]]... "
                 "[--public-key FILE]"
                 " [--require-auth] [--discard-data] [--fault KEY=VALUE]...\n";
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::exit(usage());
      }
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::atoi(value().c_str());
    } else if (arg == "--bucket") {
      std::string v = value();
      std::string location = "US";
      if (size_t at = v.find('@'); at != std::string::npos) {
        location = v.substr(at + 1);
        v.resize(at);
      }
      standin.CreateBucket(v, location);
    } else if (arg == "--dataset") {
      std::string v = value();
      std::string location = "US";
      if (size_t at = v.find('@'); at != std::string::npos) {
        location = v.substr(at + 1);
        v.resize(at);
      }
      size_t colon = v.find(':');
      if (colon == std::string::npos) return usage();
      standin.CreateDataset(v.substr(0, colon), v.substr(colon + 1), location);
    } else if (arg == "--public-key") {
      std::ifstream in(value());
      std::stringstream pem;
      pem << in.rdbuf();
      if (!standin.SetPublicKeyPEM(pem.str())) {
        std::cerr << "cannot read the public key\n";
        return 2;
      }
    } else if (arg == "--discard-data") {
      standin.DiscardUploads(true);
    } else if (arg == "--require-auth") {
      standin.RequireAuth(true);
    } else if (arg == "--fault") {
      std::string v = value();
      size_t eq = v.find('=');
      if (eq == std::string::npos || !standin.SetFault(v.substr(0, eq), v.substr(eq + 1))) {
        std::cerr << "unknown fault " << v << "\n";
        return 2;
      }
    } else {
      return usage();
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  int bound = standin.Start(port);
  if (bound < 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%d\n", bound);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  standin.Stop();
  return 0;
}
