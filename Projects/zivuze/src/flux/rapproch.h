// Matching of returns (activity type 37 RAPPROCH): files sent to partners
// and files coming back from them are recorded in SUI_RAPPROCH with data
// taken from the step and from the file (through an XML description of
// regular expressions); a return is paired at once with the open outgoing
// files by the rules of REGLE_RAPPROCH, written in the condition language
// (condition.h); a watch reports outgoing files for which no return came in
// time and can ask the orchestrator to replay a step (REJEU).
//
// Result numbers (S_NUMERR) from 370000. Log lines carry the module
// "rapproch".
#pragma once

// Handler of type 37: runs the waiting-time watch when its time has come
// (at most once in 6 minutes, never on the first call), then the pending
// rows of E_RAPPROCH addressed to this engine. The number of rows handled,
// or -1 (the engine stops).
int entree_RAPPROCH(int num_proc);

// The waiting-time watch over the open outgoing files whose step belongs to
// this engine. 0 or -1.
int controle_delais_retour(int num_proc);

// Forgets the minute of the last watch (tests).
void reset_rapproch();
