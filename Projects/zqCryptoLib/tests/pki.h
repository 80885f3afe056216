// The test PKI, made once by pki.sh with the openssl command and shared by
// every test process of the build (rebuilt when the script changes).
#pragma once

#include <string>

namespace zqcltest {

// Folder of the PKI (see pki.sh for its files).
std::string pki();
// pki() + "/" + name.
std::string pki(std::string const& name);
// Runs the openssl command line (arguments as one shell text) and returns
// its standard output; the exit status in *status when given.
std::string openssl(std::string const& args, int* status = nullptr);

}  // namespace zqcltest
