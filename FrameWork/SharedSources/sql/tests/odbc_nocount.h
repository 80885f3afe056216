// SQL Server sessions under NOCOUNT for the tests of the ODBC back ends.
#pragma once

// Sessions logged on from now start with NOCOUNT on (true) or off.
void odbc_nocount_par_defaut(bool actif);
