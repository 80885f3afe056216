-- Demo configuration, loaded after db/mysql/schema.sql into an empty
-- database. One customer, a sender and a recipient, and one flux:
--
--   COLFIC (collect the watched directory) -> PRETRAIT (identify the file
--   by pretrait.cnf) -> PRESFIC (deposit it in the target directory under
--   its own name)
--
-- started by the directory watcher when a file arrives, and once a minute by
-- a regular schedule that picks up whatever is left in the directory (a file
-- that arrived while no service was running, for instance).
--
-- Placeholders replaced by scripts/run.sh (and by the end-to-end tests)
-- before loading; the paths are plain ASCII without quotes or backslashes:
--   @REP_ENTREE@    watched directory (input of the flux)
--   @REP_SORTIE@    target directory (output of the flux)
--   @REP_COMMUN@    engine common directory
--   @REP_STOCKAGE@  storage directory of the file store

-- This file is UTF-8; the server stores its texts in the latin1 columns as
-- Windows-1252 bytes, whatever character set the client starts with.
SET NAMES utf8mb4;

-- ---------------------------------------------------------------------------
-- System settings: files stored in a directory, no alert mail server, no
-- web-service call, a database-size limit far away.
-- ---------------------------------------------------------------------------
INSERT INTO VIZIVERO (NCO_MODE_STOCK, NCO_MAX_PURGE_FIC, NCO_URL_WS, NCO_WS, NCO_BDD_SIZE,
                      NCO_SERVEUR_SMTP, NCO_ADR_MAIL, NCO_NOM_MAIL, NCO_TLS_SMTP)
VALUES (2, 0, '', 0, 100000, NULL, NULL, NULL, 0);

-- The services: engine number 1, the orchestrator, the directory watcher.
INSERT INTO PROCESSUS (PRO_ID, PRO_NOM, PRO_VERSION, PRO_REPCOM_MOT, PRO_REP_STOCK_MOT,
                       PRO_LISSAGE_CHARGE, PRO_TYPE_MOTEUR) VALUES
  (1, 'zivuze-1',  '6.1.4', '@REP_COMMUN@', '@REP_STOCKAGE@', 0, 0),
  (2, 'vuvido',    '6.1.4', NULL,           '@REP_STOCKAGE@', 0, 0),
  (3, 'dozedevav', '6.1.4', NULL,           NULL,             0, 0);

-- ---------------------------------------------------------------------------
-- Activity types: role and flag of each of the 63 types.
--   role 1 collector, 2 identification, 3 processing that keeps its file,
--        4 processing that makes a new presentation, 5 sending
--   flag 1 groups documents into a presentation, 2 splits a collection
--        into documents
-- ---------------------------------------------------------------------------
INSERT INTO TYPE_ACT (TAC_NUM, TAC_ROLE, TAC_FLAG) VALUES
  ( 1, 1, 0),  -- COLP7
  ( 2, 5, 0),  -- PRESP7
  ( 3, 1, 0),  -- COLPOP3
  ( 4, 5, 0),  -- PRESSMTP
  ( 5, 1, 0),  -- COLFIC
  ( 6, 5, 0),  -- PRESFIC
  ( 7, 2, 0),  -- PRETRAIT
  ( 8, 3, 0),  -- POSTTRAIT
  ( 9, 1, 0),  -- COLFTP
  (10, 5, 0),  -- PRESFTP
  (11, 3, 2),  -- DGREDI
  (12, 4, 1),  -- GRPEDI
  (13, 3, 2),  -- DGRGEN
  (14, 4, 1),  -- GRPGEN
  (15, 3, 2),  -- DGRAPP
  (16, 4, 1),  -- GRPAPP
  (17, 4, 0),  -- TRAD
  (18, 3, 0),  -- CONTROL
  (19, 3, 0),  -- SPECIF
  (20, 5, 0),  -- DEPINT
  (21, 3, 0),  -- INFORM
  (22, 1, 0),  -- COLINT
  (23, 3, 0),  -- CERTIF
  (24, 1, 0),  -- COLET3
  (25, 5, 0),  -- PRESET3
  (26, 3, 0),  -- VALID
  (27, 4, 0),  -- DEMAT
  (28, 1, 0),  -- COLPESIT
  (29, 5, 0),  -- PRESPESIT
  (30, 5, 0),  -- PRESFAX
  (31, 1, 0),  -- COLAS2
  (32, 5, 0),  -- PRESAS2
  (33, 5, 0),  -- PRESFSE
  (34, 1, 0),  -- COLFSE
  (35, 1, 0),  -- COLET5
  (36, 5, 0),  -- PRESET5
  (37, 3, 0),  -- RAPPROCH
  (38, 1, 0),  -- COLEPOP3
  (39, 5, 0),  -- PRESESMTP
  (40, 1, 0),  -- COLFPESIT
  (41, 5, 0),  -- PRESFPESIT
  (42, 1, 0),  -- COLSMIME
  (43, 5, 0),  -- PRESSMIME
  (44, 3, 0),  -- SIGNEET5
  (45, 1, 0),  -- COLHTTP
  (46, 5, 0),  -- PRESHTTP
  (47, 1, 0),  -- COLXMO
  (48, 5, 0),  -- PRESXMO
  (49, 1, 0),  -- COLAS1
  (50, 5, 0),  -- PRESAS1
  (51, 1, 0),  -- COLHELIOSPESIT
  (52, 5, 0),  -- PRESHELIOSPESIT
  (53, 1, 0),  -- COLEBX
  (54, 5, 0),  -- PRESEBX
  (55, 3, 0),  -- SIGNNUM
  (56, 1, 0),  -- COLEBXTS
  (57, 5, 0),  -- PRESEBXTS
  (58, 3, 0),  -- SIGNEEBXTS
  (59, 1, 0),  -- COLZAVODEVID
  (60, 5, 0),  -- DEPZAVODEVID
  (61, 3, 0),  -- FORMULAIRE
  (62, 3, 0),  -- APPELWS
  (63, 4, 0);  -- DEMATPDF

-- ---------------------------------------------------------------------------
-- Parameter dictionary of the three activity types of the demo flux.
-- PNY_ID = type number x 100 + n: work-order parameters (role 1) from n = 1,
-- result columns (role 4) from n = 21. PNY_AFFIC: 0 never shown in
-- tracking, 1 shown when not empty, 2 always shown.
-- ---------------------------------------------------------------------------
INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC,
                      PNY_AVANCE, PNY_ROLE, PNY_ADR, PNY_NUM) VALUES
  -- COLFIC: directory collector
  (501, 5, 'REPERT',  'Répertoire à scruter',                  1, 255,  2, 0, 1, 0, 1),
  (502, 5, 'FILTRE',  'Filtre des noms de fichiers',           1, 255,  1, 0, 1, 0, 2),
  (503, 5, 'SUPPR',   'Suppression après collecte (1)',        1, 1,    1, 0, 1, 0, 3),
  (504, 5, 'CMD',     'Commande avant la collecte',            1, 1024, 1, 0, 1, 0, 4),
  (505, 5, 'FICRES',  'Fichier résultat de la commande',       1, 255,  1, 0, 1, 0, 5),
  (506, 5, 'MODE',    'Mode de la commande (1 attente, 2 sans)', 1, 1,  1, 0, 1, 0, 6),
  (507, 5, 'TIMEOUT', 'Délai de la commande (s)',              1, 10,   1, 0, 1, 0, 7),
  (508, 5, 'SOUSREP', 'Collecte des sous-répertoires',         1, 1,    1, 0, 1, 0, 8),
  (509, 5, 'LOGIN',   'Utilisateur du partage réseau',         1, 255,  1, 0, 1, 0, 9),
  (510, 5, 'PWD',     'Mot de passe du partage réseau',        1, 255,  0, 0, 1, 0, 10),
  (521, 5, 'REPERT',  'Répertoire du fichier',                 1, 255,  1, 0, 4, 0, 1),
  (522, 5, 'NOMFIC',  'Nom du fichier',                        1, 255,  2, 1, 4, 0, 2),
  (523, 5, 'DATEFIC', 'Date du fichier',                       3, 19,   1, 0, 4, 0, 3),
  (524, 5, 'TAILFIC', 'Taille du fichier',                     1, 20,   1, 0, 4, 0, 4),
  -- PRESFIC: directory depositor
  (601, 6, 'REPERT',  'Répertoire de dépôt',                   1, 255,  2, 0, 1, 0, 1),
  (602, 6, 'NOMFIC',  'Nom du fichier déposé',                 1, 255,  2, 0, 1, 0, 2),
  (603, 6, 'MODEFCT', 'Fichier existant (1 ajout, 2 remplacement)', 1, 1, 1, 0, 1, 0, 3),
  (604, 6, 'CMD',     'Commande après le dépôt',               1, 1024, 1, 0, 1, 0, 4),
  (605, 6, 'FICRES',  'Fichier résultat de la commande',       1, 255,  1, 0, 1, 0, 5),
  (606, 6, 'MODE',    'Mode de la commande (1 attente, 2 sans)', 1, 1,  1, 0, 1, 0, 6),
  (607, 6, 'TIMEOUT', 'Délai de la commande (s)',              1, 10,   1, 0, 1, 0, 7),
  (608, 6, 'LOGIN',   'Utilisateur du partage réseau',         1, 255,  1, 0, 1, 0, 8),
  (609, 6, 'PWD',     'Mot de passe du partage réseau',        1, 255,  0, 0, 1, 0, 9),
  (621, 6, 'NOMFIC',  'Nom du fichier déposé',                 1, 255,  2, 1, 4, 0, 1),
  (622, 6, 'REPERT',  'Répertoire de dépôt',                   1, 255,  1, 0, 4, 0, 2),
  (623, 6, 'TAILFIC', 'Taille du fichier déposé',              1, 20,   1, 0, 4, 0, 3),
  -- PRETRAIT: pre-processing and identification
  (701, 7, 'DELAI',   'Refus des doublons (jours)',            2, 5,    1, 0, 1, 0, 1),
  (702, 7, 'CMD',     'Script d''identification',              1, 1024, 1, 0, 1, 0, 2),
  (703, 7, 'FICIN',   'Fichier d''entrée du script',           1, 255,  1, 0, 1, 0, 3),
  (704, 7, 'FICOUT',  'Fichier de sortie du script',           1, 255,  1, 0, 1, 0, 4),
  (705, 7, 'FICRES',  'Fichier résultat du script',            1, 255,  1, 0, 1, 0, 5),
  (721, 7, 'NORME',   'Norme',                                 1, 20,   2, 1, 4, 0, 1),
  (722, 7, 'MESSAGE', 'Type de message',                       1, 20,   2, 1, 4, 0, 2),
  (723, 7, 'VERSION', 'Version',                               1, 20,   1, 0, 4, 0, 3),
  (724, 7, 'EMET',    'Identifiant de l''émetteur',            1, 50,   2, 0, 4, 0, 4),
  (725, 7, 'DEST',    'Identifiant du destinataire',           1, 50,   2, 0, 4, 0, 5),
  (726, 7, 'OBJ',     'Objet',                                 1, 50,   1, 0, 4, 0, 6),
  (727, 7, 'REF',     'Référence',                             1, 50,   1, 0, 4, 0, 7),
  (728, 7, 'DON_APP_1', 'Donnée applicative 1',                1, 50,   1, 0, 4, 0, 8),
  (729, 7, 'DON_APP_2', 'Donnée applicative 2',                1, 50,   1, 0, 4, 0, 9),
  (730, 7, 'DON_APP_3', 'Donnée applicative 3',                1, 50,   1, 0, 4, 0, 10),
  (731, 7, 'DON_APP_4', 'Donnée applicative 4',                1, 50,   1, 0, 4, 0, 11),
  (732, 7, 'DON_APP_5', 'Donnée applicative 5',                1, 50,   1, 0, 4, 0, 12);

-- ---------------------------------------------------------------------------
-- The customer, its numbering counters and its alert types (no recipients:
-- alerts are recorded in ALERTE, no mail is sent).
-- ---------------------------------------------------------------------------
-- Its daily purge counts as done today: the next one runs from 03:00 on the
-- next day (a purge stops and restarts the engine and the watcher).
INSERT INTO CLIENT (CLT_ID, CLT_NOM, CLT_REPCLI_IHM, CLT_HEURE_PURGE, CLT_DELAI_PURGE,
                    CLT_DATE_DERNIERE_PURGE)
VALUES (1, 'demo', NULL, 3, 30, NOW());
INSERT INTO NUMERO (CLT_ID, NUM_NUMDOC, NUM_NUMCOL, NUM_NUMPRE) VALUES (1, 1, 1, 1);
INSERT INTO TYP_ALERTE (TAL_ID, CLT_ID, TAL_LIBEL, TAL_TYPE, TAL_ETAT, TAL_DEST_ID, TAL_DESTCC_ID) VALUES
  (1, 1, 'Alertes système', 1, 1, 0, 0),
  (2, 1, 'Alertes des flux', 2, 1, 0, 0);

-- The two partners and the identifiers that the invoices carry.
INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID, PAR_TYPE) VALUES
  (1, 1, 'Emetteur demo', 1, 0, 0),
  (2, 1, 'Destinataire demo', 1, 0, 0);
INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES
  (1, 1, 'DEMOEMET'),
  (2, 1, 'DEMODEST');

-- The document type and the format that pre-processing names.
INSERT INTO TYPE_DOC (TDOC_ID, CLT_ID, TDOC_NOM, TDOC_CONSERV, TDOC_ETAT)
VALUES (1, 1, 'Factures', 30, 1);
INSERT INTO FORMAT (FOR_ID, CLT_ID, TDOC_ID, FOR_NORME, FOR_NOM, FOR_VERSION, FOR_ETAT)
VALUES (1, 1, 1, 'DEMO', 'FACTURE', '1', 1);

-- ---------------------------------------------------------------------------
-- The flux and its three steps, all run by engine 1.
-- ---------------------------------------------------------------------------
INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES
  (1, 1, 5, 1, 'Collecte du répertoire d''entrée', 1),
  (2, 1, 7, 1, 'Identification des factures', 1),
  (3, 1, 6, 1, 'Dépôt dans le répertoire de sortie', 1);

INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_LIBEL, FLX_ACTIF, FLX_ETAT, FLX_TRACE, FLX_TEST, FLX_SENS,
                  FLX_COLLECTE, FLX_PRESENTATION, FLX_MULTIMOTEURS, FLX_SUPPR_FIC, FLX_LOG,
                  FLX_LOG_DETAIL, PAR_EMET_ID, PAR_DEST_ID, FOR_ID, TAL_ID)
VALUES (1, 1, 'factures-demo', 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 1, 2);

INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC,
                     AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES
  (1, 1, 1, 1, 0, 10, 1, 0, NULL, 0, 0, 'Collecte'),
  (2, 1, 1, 2, 0, 20, 1, 0, NULL, 0, 0, 'Identification'),
  (3, 1, 1, 3, 0, 30, 1, 0, NULL, 0, 0, 'Dépôt');

-- Step values. The deposit name is the name the collector read: the
-- result column NOMFIC (522) of step 1 for the same collection. An
-- existing file of that name is replaced (a file delivered again after an
-- interruption is so written once, whole).
INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES
  (1, 501, '@REP_ENTREE@'),
  (1, 502, '*'),
  (1, 503, '1'),
  (2, 701, '0'),
  (3, 601, '@REP_SORTIE@'),
  (3, 602, '#{1.522}'),
  (3, 603, '2');

-- Started by the directory watcher, and swept once a minute.
INSERT INTO SURVEILLANCE (CLT_ID, FLX_ID, SVE_REP, PRO_ID, SVE_ETAT)
VALUES (1, 1, '@REP_ENTREE@', 3, 1);
INSERT INTO PLANIF (PLA_ID, CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE,
                    PLA_DELAIDEM, PLA_DATEDER, PLA_ACTIF, PLA_IMMEDIAT)
VALUES (1, 1, 1, '*', '*', '*', '*', '*', 0, NULL, 1, 0);
