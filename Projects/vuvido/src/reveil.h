// Wake-up check of the orchestrator's idle wait: one cheap query that says
// whether work waits for a pass (pending result rows beyond those the last
// walk left pending, or immediate schedules beyond those the last pass
// could not start).
#pragma once

#include <set>
#include <string>
#include <vector>

// 1 when work waits, 0 when none. A query that fails counts as work: the
// pass then runs and meets the failure itself.
int travail_en_attente();
// The statement text that travail_en_attente runs (tests): one row, one
// column (1 or 0) per loaded result table, then the immediate schedules,
// then the replays waiting, then the configuration stamp (given to the
// next pass, memo_passe.h).
std::string texte_reveil();
// Makes the check for the pass about to start, unless the one that ended
// the idle wait is still unused.
void releve_avant_passe();
// Whether the check found immediate schedules to start (true without a
// check).
bool immediates_signalees();

// A pass reads only the tables in which the last check found work: the
// check that ended the idle wait, else one run at the start of the routing.
// The result types of `types` whose rows the routing walks (those with work,
// and those whose last walk left rows pending); the check is then used up.
std::set<int> sorties_a_parcourir(const std::vector<int>& types);
// Whether the replays step has rows to read, as the check that the routing
// used up said (true without one); asked once per pass.
bool rejeux_a_traiter();
// Forgets any check made (tests, service start).
void oublie_releve();
// Forgets what the check knows of the base: whether it holds the
// configuration stamp (tests, service start).
void oublie_base_reveil();
