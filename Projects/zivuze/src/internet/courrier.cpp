// Helpers shared by the mail channels.
#include "courrier.h"

#include "fichier.h"
#include "lignes.h"
#include "sql.h"

int ajoute_colonnes(const char* module, int requete, const ColonnesTexte& colonnes) {
  for (const auto& [nom, valeur] : colonnes) {
    if (sql_ValChaine(requete, nom.c_str(), coupe(valeur, 254)) != 0) {
      echec_sql(module, __LINE__, "Err_Sql_Insert");
      sql_LibereReq(requete);
      annule_transaction();
      return -1;
    }
  }
  return 0;
}

void supprime_fichiers(std::initializer_list<const std::string*> fichiers) {
  for (const std::string* f : fichiers)
    if (f != nullptr && !f->empty()) FIC_supprime(f->c_str());
}

long long taille_fichier(const std::string& chemin) {
  const int64_t t = FIC_taille(chemin.c_str());
  return t < 0 ? 0 : t;
}
