// Paths that a step makes from its parameters when values from outside
// (collected names, mail parts, partner data, earlier steps' outputs) stand
// in them. In the parameters that name files on this machine (the deposit's
// E_NOMFIC, E_FICIN, E_FICOUT, E_FICRES) the orchestrator writes each '/'
// of such a value as "#{/}", which the macro expansion gives back: a value
// from outside is one name in a folder the configuration chose, never a
// folder of its own nor a way up ('\' is a byte of a name on this system).
// The checks themselves are the common library's (FIC_nom_simple,
// FIC_chemin_dans).
#pragma once

#include <cstddef>
#include <string>

// True when the raw text of such a parameter holds a separator that a
// value from outside brought (the orchestrator's "#{/}").
bool separateur_exterieur(const std::string& brut);

// Expands the macros of a parameter that names a file (remplace_macros with
// the script switch); *exterieur tells whether a value from outside brought
// a separator into it. *fixe (when given) gets how many characters of the
// result the configuration wrote before the first value from outside (the
// orchestrator's "#{|}"), std::string::npos when no such value stands in it.
// 0; -1 when a macro failed; 1 when the result passes taille - 1 characters
// (logged, the reason in *refus; never cut, the text left unchanged).
int developpe_nom_fichier(int clt_id, std::string& texte, std::size_t taille, bool* exterieur,
                          std::string* refus = nullptr, std::size_t* fixe = nullptr);

// A parameter that names a file taken as it is, without its macros: the
// marks the orchestrator writes where its values from outside begin go.
std::string sans_marques_exterieures(std::string texte);

// The path of a file named nom (expanded as above) under a step's
// directory: one name, or the configuration's fixed sub-folders and a
// name, that stays inside the directory through symbolic links too. 0 with
// chemin; 1 refused, with the localised reason in refus (Err_Trt_NomRefuse
// or Err_Trt_LienRefuse), chemin empty.
int chemin_dans_repertoire(const std::string& repertoire, const std::string& nom, bool exterieur,
                           std::string& chemin, std::string& refus);

// The deposit's folder, where values from outside stand in it after the
// fixe characters the configuration wrote: the folder holding that fixed
// part is the one the file may not leave, so the rest of the folder and the
// name nom are walked from it as the configuration's sub-folders, links
// resolved. 0; 1 refused, with the localised reason in refus as
// chemin_dans_repertoire gives it.
int repertoire_dans_partie_fixe(const std::string& repertoire, std::size_t fixe, const std::string& nom,
                                std::string& refus);

// A parameter that names a file by its full path (a command's input,
// output or result file), expanded as above: refused when a value from
// outside brought a separator, when a part is "..", when it ends with "/"
// or "." or when it holds a control character. An empty path is no file
// and passes. 0, or 1 with the localised reason (Err_Trt_CheminRefuse) in
// refus.
int verifie_chemin_complet(const std::string& chemin, bool exterieur, std::string& refus);

// A name as a log or a result text shows it: each control character as
// "\xNN", so that a NUL or a line end cannot cut or forge the text.
std::string nom_lisible(const std::string& nom);
