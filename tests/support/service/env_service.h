// Test set-up shared by the programs that use the service layer.
#pragma once

#include <filesystem>
#include <string>

namespace hubtest {

// Text of a message key; the build's localisation-fr.txt is loaded on the
// first call.
const char* texte(const char* cle);

// [General] section of a program's .cnf for a test folder: FicLocalisation
// (when asked), RepLog, RepBin and RepTmp (dir's log, bin and tmp), UrlBase;
// extra lines are added as they are.
std::string section_general(const std::filesystem::path& dir, const std::string& url,
                            const std::string& extra = "", bool localisation = true);

// The SQL layer of this process connected to a database of the private
// MariaDB server as a program connects. 0, or the failing call's code.
int connecte_base(const std::string& base);

// Configuration, SQL layer and clock (real time, no sleep hook) back to the
// start.
void remet_services_a_zero();

}  // namespace hubtest
