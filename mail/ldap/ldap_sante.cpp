#include "ldap_sante.h"

#include <ldap.h>

#include <cstring>

LdapSante::~LdapSante() { ferme(); }

void LdapSante::libere_resultat() {
  if (entree_ != nullptr) ldap_msgfree(entree_);
  entree_ = nullptr;
}

void LdapSante::ferme() {
  libere_resultat();
  if (ld_ != nullptr) {
    if (msgid_ >= 0 && !fini_) ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  ld_ = nullptr;
  msgid_ = -1;
  fini_ = false;
}

int LdapSante::connecte(const std::string& hote) {
  ferme();
  erreur_.clear();
  if (hote.empty()) {
    erreur_ = "serveur LDAP non indique";
    return -1;
  }
  // The host text is a name only: anything that would make it a URL with
  // other options is refused.
  if (hote.find_first_of("/ ?#\r\n") != std::string::npos) {
    erreur_ = "nom de serveur LDAP invalide";
    return -1;
  }
  std::string uri = "ldap://" + hote;
  if (hote.find(':') == std::string::npos) uri += ":" + std::to_string(PORT);
  int rc = ldap_initialize(&ld_, uri.c_str());
  if (rc == LDAP_SUCCESS) {
    const int version = LDAP_VERSION3;
    rc = ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  }
  if (rc == LDAP_SUCCESS) {
    // The connection itself is not left to wait for ever.
    timeval t{30, 0};
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &t);
    berval vide{0, const_cast<char*>("")};
    rc = ldap_sasl_bind_s(ld_, nullptr, LDAP_SASL_SIMPLE, &vide, nullptr, nullptr, nullptr);
  }
  if (rc != LDAP_SUCCESS) {
    erreur_ = ldap_err2string(rc);
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
    return -1;
  }
  return 0;
}

int LdapSante::recherche(const std::string& base, const std::string& filtre) {
  if (ld_ == nullptr) return -1;
  libere_resultat();
  if (msgid_ >= 0 && !fini_) ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
  msgid_ = -1;
  fini_ = false;
  // The time limit goes to the server with the search.
  timeval limite{DELAI_RECHERCHE, 0};
  const int rc = ldap_search_ext(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filtre.c_str(), nullptr, 0, nullptr,
                                 nullptr, &limite, 0, &msgid_);
  if (rc != LDAP_SUCCESS) {
    erreur_ = ldap_err2string(rc);
    msgid_ = -1;
    return -1;
  }
  return 0;
}

int LdapSante::entree_suivante() {
  libere_resultat();
  if (ld_ == nullptr || msgid_ < 0) return -1;
  if (fini_) return 0;
  for (;;) {
    // The client waits a little longer than the server's time limit.
    timeval t{DELAI_RECHERCHE + 10, 0};
    LDAPMessage* m = nullptr;
    const int type = ldap_result(ld_, msgid_, LDAP_MSG_ONE, &t, &m);
    if (type <= 0) {
      erreur_ = type == 0 ? "delai de recherche LDAP depasse" : ldap_err2string(type);
      if (m != nullptr) ldap_msgfree(m);
      return -1;
    }
    if (type == LDAP_RES_SEARCH_ENTRY) {
      entree_ = m;
      return 1;
    }
    if (type == LDAP_RES_SEARCH_RESULT) {
      fini_ = true;
      int code = LDAP_SUCCESS;
      ldap_parse_result(ld_, m, &code, nullptr, nullptr, nullptr, nullptr, 1);
      // A base that does not exist simply holds no entry.
      if (code == LDAP_SUCCESS || code == LDAP_NO_SUCH_OBJECT) return 0;
      erreur_ = ldap_err2string(code);
      return -1;
    }
    ldap_msgfree(m);  // references and intermediate replies
  }
}

int LdapSante::valeurs(const char* attribut, std::vector<std::string>& out) {
  out.clear();
  if (ld_ == nullptr || entree_ == nullptr) return -1;
  LDAPMessage* e = ldap_first_entry(ld_, entree_);
  if (e == nullptr) return -1;
  berval** v = ldap_get_values_len(ld_, e, attribut);
  if (v == nullptr) return 0;
  for (int i = 0; v[i] != nullptr; ++i) out.emplace_back(v[i]->bv_val, v[i]->bv_len);
  ldap_value_free_len(v);
  return 0;
}
