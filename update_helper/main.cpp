// tamberlin_update_helper JOB_PATH HANDSHAKE_PATH: installs a staged application update.
#include <csignal>
#include <string>
#include <vector>

#include "update_helper/install_run.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tamberlin::updater::helper_main(args);
}
