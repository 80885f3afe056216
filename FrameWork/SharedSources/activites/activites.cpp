// Activity-type names.
#include "activites.h"

const TypeActivite types_activite[NB_TYPES_ACTIVITE + 1] = {
    {1, "COLP7"},          {2, "PRESP7"},      {3, "COLPOP3"},     {4, "PRESSMTP"},
    {5, "COLFIC"},         {6, "PRESFIC"},     {7, "PRETRAIT"},    {8, "POSTTRAIT"},
    {9, "COLFTP"},         {10, "PRESFTP"},    {11, "DGREDI"},     {12, "GRPEDI"},
    {13, "DGRGEN"},        {14, "GRPGEN"},     {15, "DGRAPP"},     {16, "GRPAPP"},
    {17, "TRAD"},          {18, "CONTROL"},    {19, "SPECIF"},     {20, "DEPINT"},
    {21, "INFORM"},        {22, "COLINT"},     {23, "CERTIF"},     {24, "COLET3"},
    {25, "PRESET3"},       {26, "VALID"},      {27, "DEMAT"},      {28, "COLPESIT"},
    {29, "PRESPESIT"},     {30, "PRESFAX"},    {31, "COLAS2"},     {32, "PRESAS2"},
    {33, "PRESFSE"},       {34, "COLFSE"},     {35, "COLET5"},     {36, "PRESET5"},
    {37, "RAPPROCH"},      {38, "COLEPOP3"},   {39, "PRESESMTP"},  {40, "COLFPESIT"},
    {41, "PRESFPESIT"},    {42, "COLSMIME"},   {43, "PRESSMIME"},  {44, "SIGNEET5"},
    {45, "COLHTTP"},       {46, "PRESHTTP"},   {47, "COLXMO"},     {48, "PRESXMO"},
    {49, "COLAS1"},        {50, "PRESAS1"},    {51, "COLHELIOSPESIT"},
    {52, "PRESHELIOSPESIT"}, {53, "COLEBX"},   {54, "PRESEBX"},    {55, "SIGNNUM"},
    {56, "COLEBXTS"},      {57, "PRESEBXTS"},  {58, "SIGNEEBXTS"}, {59, "COLZAVODEVID"},
    {60, "DEPZAVODEVID"},  {61, "FORMULAIRE"}, {62, "APPELWS"},    {63, "DEMATPDF"},
    {0, nullptr}};

const char* nom_activite(int tac_num) {
  for (const TypeActivite* t = types_activite; t->tac_num != 0; ++t)
    if (t->tac_num == tac_num) return t->nom;
  return "";
}

void noms_tables_activite(int tac_num, std::string& table_entree, std::string& table_sortie) {
  const char* nom = nom_activite(tac_num);
  table_entree = std::string("E_") + nom;
  table_sortie = std::string("S_") + nom;
}

void nom_table_sortie(int tac_num, std::string& table_sortie) {
  table_sortie = std::string("S_") + nom_activite(tac_num);
}
