// A program's stop event as the service layer publishes it
// (HUB_EVENEMENT_ARRET), for tests of code that gives way to a stop;
// demande() asks for the stop.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hubtest {

class EvenementArret {
 public:
  EvenementArret() {
    if (pipe2(fd_, O_CLOEXEC) == 0)
      setenv("HUB_EVENEMENT_ARRET", (std::to_string(getpid()) + ":" + std::to_string(fd_[0])).c_str(), 1);
  }
  ~EvenementArret() {
    unsetenv("HUB_EVENEMENT_ARRET");
    close(fd_[0]);
    close(fd_[1]);
  }
  EvenementArret(const EvenementArret&) = delete;
  EvenementArret& operator=(const EvenementArret&) = delete;
  void demande() { EXPECT_EQ(write(fd_[1], "1", 1), 1); }

 private:
  int fd_[2] = {-1, -1};
};

}  // namespace hubtest
