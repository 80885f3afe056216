// The crypto class library: every class of namespace zqcl.
#pragma once

#include "zqclCertificate.h"
#include "zqclCertificateRevocationList.h"
#include "zqclContext.h"
#include "zqclDataBinder.h"
#include "zqclKey.h"
#include "zqclString.h"
