// PDF dematerialisation (activity type 63, DEMATPDF): the input row's file,
// a template and ten texts of the row go to the PDF engine, a Python package
// (vandelo.mapper.engine.pdfengine) run in the embedded interpreter; the
// file it produces is stored as the step's result.
//
// The texts reach the interpreter as values (dictionary `dematargs` of the
// main module, keys TEMPLATE, EMET, DEST, OBJ, REF, DON_APP_1..5), never as
// source text. The package writes its output file and a result file whose
// section [specif] holds cod_err (required) and NIV_ERREUR.
//
// Work files in RepTmp: "dematpdf-<process number>" with the extensions in,
// out, res (and py, the fixed calling script). Log lines carry the module
// "dematpdf".
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "activite.h"

inline constexpr int DEMATPDF_ERR_NOPJ = 70001;
inline constexpr int DEMATPDF_ERR_SCRIPT = 630001;
inline constexpr int DEMATPDF_ERR_RESULTAT = 630002;
inline constexpr int DEMATPDF_ERR_EXTRACTION = 630003;
inline constexpr int DEMATPDF_ERR_STOCKAGE = 630004;

// Handler: the number of input rows handled, 0 when none, or -1.
int entree_DEMATPDF(int num_proc);
// One row: textes are the ten texts in column order. 0 or -1.
int traite_dematpdf(int num_proc, const std::vector<std::string>& textes);
// Expands the macros of valeur (at most taille - 1 characters kept) for the
// event's customer and adds it under cle to the dictionary entries. 0, or
// a negative value when the expansion fails.
int ajoute_dematarg(std::vector<std::pair<std::string, std::string>>& entrees, const char* cle,
                    std::string valeur, std::size_t taille);
