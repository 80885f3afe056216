// Invoice dematerialisation: the invoice entries of one input row and the
// run state that the steps of a row share.
#pragma once

#include <string>
#include <vector>

// Error numbers of the dematerialisation (S_NUMERR, TMA_CODE_ERR, etat).
inline constexpr int DEMAT_ERR_EMETTEUR = 185003;
inline constexpr int DEMAT_ERR_DESTINATAIRE = 185004;
inline constexpr int DEMAT_ERR_FACTURE_A = 185005;
inline constexpr int DEMAT_ERR_FACTURE_PAR = 185006;
inline constexpr int DEMAT_ERR_COUPLE = 185007;
inline constexpr int DEMAT_ERR_FICHIER = 185008;
inline constexpr int DEMAT_ERR_ARCHIVAGE = 185009;
inline constexpr int DEMAT_ERR_GROUPE = 187001;
inline constexpr int DEMAT_ERR_DOUBLON = 187003;
inline constexpr int DEMAT_ERR_SCEAU = 188000;
inline constexpr int DEMAT_ERR_PARTENAIRE = 187009;
inline constexpr int DEMAT_ERR_REPERTOIRE = 187010;

// E_SENS
inline constexpr int DEMAT_EMISSION = 1;
inline constexpr int DEMAT_RECEPTION = 2;

// One invoice of the file, in file order.
struct FactureDemat {
  int etat = 0;  // 0 while the invoice is good, else its error number
  int par_id_fact_a = 0;
  int par_id_fact_par = 0;
  int statut = 0;  // PTP_STATUT of the invoice's partner pair
  std::string date_sortie, date_entree;  // 14 digits
  int mode = 0, type = 0, fonc = 0, sens = 0;
  int emet_id = 0, dest_id = 0, clt_id = 0;
  std::string libelle;
  std::string fic_facture, fic_pres, fic_par;
  // Section [RECAP] of the translation's parameter file.
  std::string num_fact, date_fact, code_fact_a, nom_fact_a, code_fact_par, nom_fact_par, mont_ht,
      mont_ttc, devise, format, version_pres, adresse_a, adresse_par, siren_a, siren_par, numtva_a,
      numtva_par;
  std::string logiciel;
  std::string sceau_xml;  // MD5 of the presentation document
  std::string archive;    // archive-relative name of the document
  std::string tele_emet, tele_dest;  // interchange identifications (EDIFACT mode)
  std::string emet_nom, dest_nom;
};

// Archive settings of the partner that owns the flux (PART_DEMAT).
struct ArchiveDemat {
  int par_id = 0;  // partner whose row was found (the archive's owner)
  std::string nom;  // PAD_NOM_ARCH
  int numero = 0;   // PAD_NUM_ARCH
  std::string chemin, chemin_mot;
  int taille_mio = 0;
  int delai_jours = 0;
  std::string date_creation;  // 14 digits
  std::string nom_archive;    // stem and number
  std::string repertoire;     // the archive directory on the engine's host
};

// State of one input row.
struct EtatDemat {
  int clt_id = 0;
  int num_proc = 0;
  int mode_edi = 0, sens = 0, mode_group = 0;
  int par_emet_id = 0, par_dest_id = 0;  // the input row's partners (mode 1)
  int emet_id = 0, dest_id = 0;  // interchange sender and recipient
  std::string emet_nom, dest_nom;
  std::string tele_emet, tele_dest;  // interchange identifications
  std::string nom_emet_demat, nom_dest_demat;  // billed-by and billed-to of the last pair
  int statut = 0;
  std::string date_entree, date_sortie;
  std::string format, version_pres;  // last values read
  int unicite = 0;  // 1: no duplicate check
  std::string cpt;  // run stamp S_DEMAT_CPT
  std::string date_inter, heure_inter, reference;  // UNB date YYMMDD, time HHMM, control reference
  std::string sceau_edi;
  std::string reference_groupe;  // first UNG's group reference
  int nb_groupes = 0;            // UNG segments met
  bool groupe_signature = false;
  std::string traduction;  // description and rules without extension
  std::string tables;      // correspondence tables folder  // MD5 of the interchange
  std::string fic_entree, fic_sortie;  // input file, output interchange
  int nb_factures = 0, nb_bonnes = 0;
  int resultat = 1;  // 1 success, 3 warning, 4 error
  std::string horodate;  // stamp of the archiving step
  std::vector<std::string> documents;  // presentation document of entry i (empty: none)
  std::string fic_edi;  // base name of the archived interchange
  ArchiveDemat archive;
  long compteur_archive = 1;  // archive file counter
  std::vector<FactureDemat> factures;
};
