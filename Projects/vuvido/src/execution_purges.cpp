// Planning and execution of the purges.
#include "execution_purges.h"

#include <string>
#include <vector>

#include "alerte_flux.h"
#include "config.h"
#include "gestion_flux.h"
#include "horodate.h"
#include "pilotage.h"
#include "process_fct.h"
#include "purges.h"
#include "requete.h"
#include "sql.h"

namespace {

constexpr const char* MODULE = "purges";
constexpr int TYPE_MOTEUR_PERMANENT = 2;
constexpr const char* COL_ARRET_PURGE = "PRO_ARRET_PURGE";
constexpr int ESSAIS_RELANCE = 5;

struct Demande {
  int32_t clt_id = 0, tdoc = 0, delai = 0, dest = 0, emet = 0, prg_id = -1, manuel = 0;
};

int echec(std::string& message, const std::string& texte, const std::string& detail) {
  if (message == MESSAGE_PURGE_VIDE) message = texte;
  log_erreur(MODULE, __LINE__, texte.c_str(), detail.c_str());
  return -1;
}

// The pending requests, in the order the database gives them.
int lit_demandes(std::vector<Demande>& demandes, int limite) {
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, limite, SQL_VERROU_AUCUN, "PURGES") || r.col(1, "CLT_ID") || r.col(1, "PRG_TDOC") ||
      r.col(1, "PRG_DELAI") || r.col(1, "PRG_DEST") || r.col(1, "PRG_EMET") || r.col(1, "PRG_ID") ||
      r.col(1, "PRG_MANUEL") || r.where_null(1, "PRG_DATE_TRAIT"))
    return -1;
  for (;;) {
    int rc = r.exec();
    if (rc == 2) return 0;
    if (rc != 0) return -2;
    Demande d;
    if (r.lit(1, d.clt_id) || r.lit(2, d.tdoc) || r.lit(3, d.delai) || r.lit(4, d.dest) || r.lit(5, d.emet) ||
        r.lit(6, d.prg_id) || r.lit(7, d.manuel))
      return -1;
    demandes.push_back(d);
  }
}

// PROCESSUS.PRO_ARRET_PURGE: 1 while a purge holds the service stopped.
// Written before the stop, cleared once the service runs again, so that an
// orchestrator that ends in the middle of a purge starts them at its next
// execution.
int marque_arret(const std::string& nom, int valeur) {
  ReqSql r(MODULE);
  return r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "PROCESSUS") || r.val(COL_ARRET_PURGE, valeur) ||
                 r.where(1, SQL_OP_EGAL, "PRO_NOM", nom) || r.execute()
             ? -1
             : 0;
}

struct Service {
  std::string nom;
  int type = 0;
  int marque = 0;
};

int lit_services(std::vector<Service>& services, std::string& message) {
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "PROCESSUS") || r.col(1, "PRO_NOM") ||
      r.col(1, "PRO_TYPE_MOTEUR") || r.col(1, COL_ARRET_PURGE))
    return -1;
  for (;;) {
    int rc = r.exec();
    if (rc == 2) return 0;
    if (rc != 0) return echec(message, "Erreur lecture table Processus pour purge", sql_ErreurBase());
    Service s;
    if (r.lit(1, s.nom) || r.lit(2, s.type) || r.lit(3, s.marque)) return -1;
    services.push_back(std::move(s));
  }
}

// An alert of the customer whose purge runs (none without a request).
void alerte_purge(int32_t clt_id, const std::string& texte, const std::string& detail) {
  if (clt_id > 0) alerte_flux(clt_id, 0, 0, ALERTE_SYSTEME, NIVEAU_ERREUR, 0, texte.c_str(), detail.c_str(), 0);
}

// Stops every engine service. -1 on a database failure; *refus set when a
// service is still running after the wait (the rules must not run).
int arrete_services(int32_t clt_id, std::string& message, bool* refus) {
  std::vector<Service> services;
  if (lit_services(services, message) != 0) return -1;
  int arretes = 0;
  for (const Service& s : services) {
    // The orchestrator never waits for its own stop.
    if (s.type == TYPE_MOTEUR_PERMANENT || s.nom == nom_programme()) continue;
    if (s.marque == 0 && marque_arret(s.nom, 1) != 0) return -1;
    const int rc = arrete_moteur(s.nom);
    if (rc < 0) {
      // A row naming a service not installed here: that row's configuration.
      if (s.marque == 0 && marque_arret(s.nom, 0) != 0) return -1;
      alerte_purge(clt_id, "Erreur arr\xeat processus pour purge", s.nom);
      continue;
    }
    if (rc == 0 && s.marque == 0 && etat_moteur(s.nom) == SERVICE_ARRETE) {
      // Not running: not this purge's to start again.
      if (marque_arret(s.nom, 0) != 0) return -1;
      continue;
    }
    // Else stopped by this purge, or still starting or stopping after the
    // wait: then refused below, and the purge waits for a later pass.
    if (++arretes > NB_MAX_MOTEURS_ARRETES) {
      echec(message, "Nombre de moteurs > 255 ", s.nom);
      alerte_purge(clt_id, "Nombre de moteurs > 255 ", s.nom);
      *refus = true;
      return 0;
    }
    if (etat_moteur(s.nom) != SERVICE_ARRETE) {
      echec(message, "Erreur arr\xeat processus pour purge", s.nom);
      alerte_purge(clt_id, "Erreur arr\xeat processus pour purge", s.nom);
      *refus = true;
      return 0;
    }
  }
  return 0;
}

// Starts again every service a purge holds stopped (this execution's or an
// earlier one's). -1 on a database failure; *refus set when one does not run.
int relance_services(int32_t clt_id, std::string& message, bool* refus) {
  std::vector<Service> services;
  if (lit_services(services, message) != 0) return -1;
  for (const Service& s : services) {
    if (s.marque == 0) continue;
    int etat = -1;
    // A service still stopping when the start is asked is started once it
    // has stopped: a few waits, each bounded by the setting.
    for (int essai = 0; essai < ESSAIS_RELANCE; ++essai) {
      if (relance_moteur(s.nom) != 0) break;
      etat = etat_moteur(s.nom);
      if (etat != SERVICE_ARRETE && etat != SERVICE_ARRET) break;
    }
    // Running, or on its way (started by someone else, or slow to start).
    if (etat == SERVICE_EN_MARCHE || etat == SERVICE_DEMARRAGE) {
      if (marque_arret(s.nom, 0) != 0) return -1;
      continue;
    }
    echec(message, "Erreur relance processus apr\xe9s purge", s.nom);
    alerte_purge(clt_id, "Erreur relance processus apr\xe9s purge", s.nom);
    *refus = true;
  }
  return 0;
}

// Closing steps of a customer's purge.
int ferme_client(const Demande& d, std::string& message) {
  if (purge_parametres(d.clt_id, message) != 0) return -1;
  if (d.manuel != 0) return 0;
  if (supprime_tous_fichiers(d.clt_id, max_purge_fic(), message) != 0) return -1;
  return maj_derniere_purge(d.clt_id);
}

int execute_demandes(std::string& message, Demande& courante) {
  std::vector<Demande> demandes;
  int rc = lit_demandes(demandes, 0);
  if (rc == -2) return echec(message, "Erreur sur lecture de la table purge", sql_ErreurBase());
  if (rc != 0) return -1;
  int32_t precedent = 0;
  int retention_client = 0;
  for (size_t i = 0; i < demandes.size(); ++i) {
    courante = demandes[i];
    Demande& d = courante;
    if (d.tdoc == 0) d.tdoc = -1;
    if (precedent == 0 || precedent != d.clt_id) {
      if (lit_delai_purge(d.clt_id, &retention_client) != 0) return -1;
      if (purge_activites(retention_client, d.clt_id, message) != 0) return -1;
      if (d.manuel == 0 &&
          (purge_suivi(d.clt_id, -1, retention_client, 0, 0, message) != 0 ||
           purge_hd(d.clt_id, retention_client, message) != 0 ||
           purge_info_col(d.clt_id, retention_client, message) != 0))
        return -1;
    }
    if (purge_demandes_collecte(d.clt_id, d.tdoc, d.delai, message) != 0 ||
        purge_suivi(d.clt_id, d.tdoc, d.delai, d.emet, d.dest, message) != 0)
      return -1;
    int existe = sql_TableExiste("SUI_RAPPROCH");
    if (existe == 1) return echec(message, "Erreur v\xe9rification existence table", sql_ErreurBase());
    if (existe == 0 && purge_rapprochement(d.clt_id, d.tdoc, d.delai, d.emet, d.dest, message) != 0) return -1;
    if (purge_signatures(d.clt_id, "SIGNATURE", d.tdoc, d.delai, d.emet, d.dest, message) != 0 ||
        purge_signatures(d.clt_id, "SIGNATUREEBXTS", d.tdoc, d.delai, d.emet, d.dest, message) != 0)
      return -1;
    if (maj_date_purge(d.prg_id) != 0) return echec(message, "Erreur en MAJ de date de la purge", sql_ErreurBase());
    maj_resultat_purge(d.prg_id, 0, "");
    precedent = d.clt_id;
    // Each customer's purge is closed when its requests end, so that every
    // customer of the walk gets its last-purge date.
    bool fin_client = i + 1 == demandes.size() || demandes[i + 1].clt_id != d.clt_id;
    if (fin_client && ferme_client(d, message) != 0) return -1;
  }
  return 0;
}

}  // namespace

int insere_purge(int32_t tdoc_id, int retention, int32_t clt_id) {
  ReqSql r(MODULE);
  return r.prepare(SQL_INSERT, 0, 0, SQL_VERROU_AUCUN, "PURGES") || r.val("CLT_ID", clt_id) ||
                 r.val_date_courante("PRG_DATE") || r.val("PRG_DELAI", retention) || r.val("PRG_TDOC", tdoc_id) ||
                 r.val("PRG_MANUEL", 0) || r.execute()
             ? -1
             : 0;
}

int planifie_purges_client(int32_t clt_id) {
  struct Type {
    int id, conserv;
    std::string nom;
  };
  std::vector<Type> types;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "TYPE_DOC") || r.col(1, "TDOC_ID") ||
        r.col(1, "TDOC_CONSERV") || r.col(1, "TDOC_NOM") || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id))
      return -1;
    for (;;) {
      int rc = r.exec();
      if (rc == 2) break;
      if (rc != 0) {
        log_erreur(MODULE, __LINE__, "Erreur sur lecture de la table TYPE_DOC du client courant", sql_ErreurBase());
        return -1;
      }
      Type t;
      if (r.lit(1, t.id) || r.lit(2, t.conserv) || r.lit(3, t.nom)) return -1;
      types.push_back(std::move(t));
    }
  }
  for (const Type& t : types)
    if (t.nom != TYPE_DOC_TOUS && insere_purge(t.id, t.conserv, clt_id) != 0) return -1;
  return 0;
}

int planifie_purges() {
  const std::string maintenant = TPS_horodate();
  const int heure = std::stoi(maintenant.substr(8, 2));
  const std::string aujourdhui = maintenant.substr(0, 8);
  struct Client {
    int id, heure;
    std::string derniere;
  };
  std::vector<Client> clients;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "CLIENT") || r.col(1, "CLT_ID") ||
        r.col(1, "CLT_DATE_DERNIERE_PURGE") || r.col(1, "CLT_HEURE_PURGE"))
      return -1;
    for (;;) {
      int rc = r.exec();
      if (rc == 2) break;
      if (rc != 0) {
        log_erreur(MODULE, __LINE__, "Erreur sur lecture de la table CLIENT", sql_ErreurBase());
        return -1;
      }
      Client c;
      if (r.lit(1, c.id) || r.lit_date(2, c.derniere) || r.lit(3, c.heure)) return -1;
      clients.push_back(std::move(c));
    }
  }
  for (const Client& c : clients) {
    const std::string jour = c.derniere.size() >= 8 ? c.derniere.substr(0, 8) : std::string();
    if (jour != aujourdhui && heure >= c.heure && planifie_purges_client(c.id) != 0) return -1;
  }
  return execute_purges();
}

int lit_delai_purge(int32_t clt_id, int* retention) {
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "CLIENT") || r.col(1, "CLT_DELAI_PURGE") ||
      r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id))
    return -1;
  if (r.exec() != 0) {
    log_erreur(MODULE, __LINE__, "Erreur sur lecture du clt_delai_purge du client courant", sql_ErreurBase());
    return -1;
  }
  int v = 0;
  if (r.lit(1, v)) return -1;
  *retention = v;
  return 0;
}

int maj_date_purge(int32_t prg_id) {
  ReqSql r(MODULE);
  return r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "PURGES") || r.val_date_courante("PRG_DATE_TRAIT") ||
                 r.where(1, SQL_OP_EGAL, "PRG_ID", prg_id) || r.execute()
             ? -1
             : 0;
}

int maj_derniere_purge(int32_t clt_id) {
  ReqSql r(MODULE);
  return r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "CLIENT") || r.val_date_courante("CLT_DATE_DERNIERE_PURGE") ||
                 r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.execute()
             ? -1
             : 0;
}

int maj_resultat_purge(int32_t prg_id, int resultat, const std::string& texte) {
  int erreurs = 0;
  if (resultat != 0) {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "PURGES") || r.col(1, "PRG_CPT_ERR") ||
        r.where(1, SQL_OP_EGAL, "PRG_ID", prg_id))
      return -1;
    if (r.exec() == 0 && r.lit(1, erreurs)) return -1;
  }
  ReqSql r(MODULE);
  std::string t = texte.substr(0, 255);
  if (r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "PURGES") || r.val("PRG_LIBEL_LOG", t) ||
      r.val("PRG_RESULT", resultat == 0 ? 0 : 1) || (resultat != 0 && r.val("PRG_CPT_ERR", erreurs + 1)) ||
      r.where(1, SQL_OP_EGAL, "PRG_ID", prg_id) || r.execute())
    return -1;
  return 0;
}

int execute_purges() {
  std::string message = MESSAGE_PURGE_VIDE;
  std::vector<Demande> premiere;
  int rc = lit_demandes(premiere, 1);
  if (rc != 0) {
    if (rc == -2) log_erreur(MODULE, __LINE__, "Erreur sur lecture de la table purge", sql_ErreurBase());
    return -1;
  }
  bool refus = false;
  // Nothing pending: only the services an interrupted purge left stopped.
  if (premiere.empty()) return relance_services(0, message, &refus);

  Demande courante = premiere.front();
  int resultat = arrete_services(courante.clt_id, message, &refus);
  // No rule runs beside an engine that could not be stopped.
  if (resultat == 0 && !refus) resultat = execute_demandes(message, courante);
  // Every service stopped for a purge runs again, also after a failure: a
  // failed purge must not leave the engines down.
  if (relance_services(courante.clt_id, message, &refus) != 0) resultat = -1;
  // A service that would not stop or start is told by an alert and the
  // request's result; the orchestrator goes on and the request, when not
  // done, is taken again.
  maj_resultat_purge(courante.prg_id, resultat != 0 || refus ? 1 : 0, message);
  return resultat;
}
