#include "ldapserver.h"

#include <filesystem>
#include <stdexcept>

namespace hubtest {

namespace fs = std::filesystem;

namespace {

std::string base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    r += t[v >> 18];
    r += t[(v >> 12) & 63];
    r += t[(v >> 6) & 63];
    r += t[v & 63];
  }
  if (i < s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    r += t[v >> 18];
    r += t[(v >> 12) & 63];
    r += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
    r += '=';
  }
  return r;
}

}  // namespace

std::string Slapd::ligne_binaire(const std::string& attribut, const std::string& octets) {
  return attribut + ":: " + base64(octets) + "\n";
}

Slapd::Slapd(const std::string& ldif) : dir_("hubslapd"), port_(free_port()) {
  const fs::path d = dir_.path();
  fs::create_directories(d / "db");
  std::string conf;
  for (const char* s : {"core", "cosine", "inetorgperson"})
    conf += std::string("include /etc/ldap/schema/") + s + ".schema\n";
  conf += "pidfile " + (d / "slapd.pid").string() + "\n";
  conf += "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
  conf += "database mdb\nmaxsize 10485760\n";
  conf += std::string("suffix \"") + suffixe() + "\"\n";
  conf += std::string("rootdn \"cn=admin,") + suffixe() + "\"\n";
  conf += "directory " + (d / "db").string() + "\n";
  conf += "access to * by * read\n";
  write_file(d / "slapd.conf", conf);
  write_file(d / "donnees.ldif", std::string("dn: ") + suffixe() +
                                     "\nobjectClass: organization\no: sante\n\n" + ldif);
  std::string out;
  if (run("slapadd -f '" + (d / "slapd.conf").string() + "' -l '" + (d / "donnees.ldif").string() + "' 2>&1",
          &out) != 0)
    throw std::runtime_error("slapadd: " + out);
  proc_ = ChildProcess({"/usr/sbin/slapd", "-d", "0", "-f", (d / "slapd.conf").string(), "-h",
                        "ldap://127.0.0.1:" + std::to_string(port_) + "/"},
                       d / "slapd.log");
  if (!wait_port(port_)) throw std::runtime_error("slapd does not answer: " + log());
}

std::string Slapd::log() const { return read_file(dir_.path() / "slapd.log"); }

}  // namespace hubtest
