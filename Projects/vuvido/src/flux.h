// Fluxes and their steps: starting a flux at one of its collecting steps,
// the next step and the backup step of a step, and the settings of a step's
// flux. The work order and the tracking row of a start are written in the
// caller's transaction.
#pragma once

#include <cstdint>
#include <string>

// FLUX.FLX_MULTIMOTEURS of a flux shared by the engines in load-smoothing
// mode.
inline constexpr int FLUX_MULTIMOTEURS = -2;

// A chosen step and the engine its work order goes to.
struct ChoixActivite {
  int32_t afx_id = 0;
  int32_t pge_id = 0;
  int32_t tac_num = 0;
  int32_t e_numproc = 0;
  std::string act_libel;
};

// Engine number of a work order: 0 for a shared flux, else the step's
// engine number when set, else the activity's.
int32_t numproc_entree(int32_t flx_multimoteurs, int32_t afx_numproc, int32_t act_numproc);

// Starts a flux at a step: writes the step's work order and a tracking
// row. 0 started, 1 not started (flux inactive or unusable, step inactive),
// -1 failure.
int lance_flux(int32_t clt_id, int32_t flx_id, int32_t afx_id, int32_t tac_num);
// Next active ordinary step after the step number afx_num (flux 0: an
// identification step of any active flux of the customer). 0 found, 1
// none, -1 failure.
int activite_suivante(int32_t clt_id, int32_t flx_id, int32_t afx_num, ChoixActivite& choix);
// Active backup step of the failed step, numbered after it. 0, 1 or -1.
int activite_secours(int32_t clt_id, int32_t flx_id, int32_t afx_num, int32_t afx_id_echec,
                     ChoixActivite& choix);
// Settings of a step's flux, whether active or not. 0, or -1 also when the
// step does not exist.
int detail_activite_flux(int32_t afx_id, int32_t* flx_id, int32_t* flx_trace, int32_t* flx_test,
                         int32_t* flx_sens, int32_t* flx_presentation, int32_t* afx_num,
                         int32_t* afx_suivi);
// FLUX.FLX_SUPPR_FIC of a flux (0 when the flux row is missing). 0 or -1.
int lit_suppr_fic_flux(int32_t clt_id, int32_t flx_id, int32_t* suppr_fic);
