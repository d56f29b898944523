// The error of every Google operation: the connectors' one error, a
// sentence and the failures below it (connectors_common/error.h).
#pragma once

#include "connectors_common/error.h"

namespace qm::connectors::google {

using GoogleError = connectors::ConnectorError;

}  // namespace qm::connectors::google
