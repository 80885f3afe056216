// Receptions cut off and never taken up again: after the retention (days,
// counted from the row's creation and from the last write to its work
// file) the row is closed as given up (state 2), its restart points and its
// work file go, and the journal says so. Restart points left without a
// reception under way go too, and the work files of files served and
// received that a killed server left in rep_tmp (an hour old). Run by the
// socket thread at start-up and once a day.
#pragma once

#include <set>
#include <string>

// en_cours: SPF_IDs of the receptions of the connections alive, never
// touched. The number of receptions given up, or -1 (logged).
int nettoie_receptions_abandonnees(int clt_id, int jours, const std::string& rep_tmp, const std::set<int>& en_cours);
