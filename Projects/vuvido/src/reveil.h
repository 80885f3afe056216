// Wake-up check of the orchestrator's idle wait: one cheap query that says
// whether work waits for a pass (pending result rows beyond those the last
// walk left pending, or immediate schedules beyond those the last pass
// could not start).
#pragma once

#include <string>

// 1 when work waits, 0 when none. A query that fails counts as work: the
// pass then runs and meets the failure itself.
int travail_en_attente();
// The statement text that travail_en_attente runs (tests).
std::string texte_reveil();
