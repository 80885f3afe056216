// Dematerialisation archives: a series of directories per partner (table
// PART_DEMAT), each holding the interchanges, one presentation document per
// invoice, the recapitulative list and a copy of the parameter files; an
// archive is closed when it would grow past its size or has reached its age.
#pragma once

#include <string>

#include "demat.h"
#include "demat_partenaires.h"

// Archive settings of a partner or, climbing, of its first group that has
// some: into etat.archive. Partner 0 or no settings up the chain: 185009
// (outcome in erreur). 0, or -1 (database failure, partner without PART row).
int recherche_part_demat(EtatDemat& etat, int partenaire, int& erreur, std::string& message);

// The archive settings of a partner (PART_DEMAT), and the statement text
// that records a new archive for the current database kind (tests).
RequeteDemat requete_archive(int clt_id, int par_id);
std::string demat_texte_maj_archive(int clt_id, const ArchiveDemat& a);

// Writes one presentation document per good or duplicate invoice into
// RepTmp and lists them in etat.documents. 0 with the outcome in erreur.
int construit_pres(EtatDemat& etat, int& erreur, std::string& message);

// Chooses the archive directory, opening the next archive when the current
// one is full or too old. 0, 1 the directory cannot be created (erreur
// set), -1 failure.
int rep_archive(EtatDemat& etat, int& erreur, std::string& message);

// Copies every file of param/demat of the engine common directory into the
// archive directory. 0 or -1.
int dupliq_param_demat_vers_archive(const std::string& repertoire);

// Copies the interchange (when the pair's status is 1) and the presentation
// documents into the archive and seals the documents. 0 with the outcome in
// erreur.
int archive_demat(EtatDemat& etat, int& erreur, std::string& message);
