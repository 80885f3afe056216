// Predefined variables of the rule interpreter set from an activity's input
// row: the text goes through the macros of the current event's customer.
#include <cstring>
#include <string>

#include "lignes.h"
#include "macro.h"
#include "traduc.h"

void pose_variable(int index, const char* texte, size_t longueur) {
  if (!texte) return;
  std::string t(texte, strnlen(texte, longueur));
  execute_macros(evt_clt_id(), t, longueur + 1);
  pose_variable_texte(index, t.c_str(), longueur);
}
