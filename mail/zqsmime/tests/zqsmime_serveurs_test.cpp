// S/MIME library against real servers: aiosmtpd and dovecot.
#include <gtest/gtest.h>

#include "mailservers.h"
#include "outils_zqsmime.h"

using namespace zqsmimetest;
