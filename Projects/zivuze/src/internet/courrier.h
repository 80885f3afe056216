// What the plain mail channels (COLPOP3, PRESSMTP) and the health-insurance
// mail channels (COLFSE, PRESFSE) share: the text columns of a result row
// and the work files of a row.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Column name and text of a result row.
using ColonnesTexte = std::vector<std::pair<std::string, std::string>>;

// Adds the text columns to the result row prepared in requete (each cut to
// 254 characters). A refused column is logged under module with
// Err_Sql_Insert, the request freed and the transaction rolled back. 0 or -1.
int ajoute_colonnes(const char* module, int requete, const ColonnesTexte& colonnes);

// Deletes the work files (missing ones are ignored).
void supprime_fichiers(std::initializer_list<const std::string*> fichiers);

// Size in bytes of a file, 0 when it cannot be read.
long long taille_fichier(const std::string& chemin);
