#include "ui-components/card.h"
