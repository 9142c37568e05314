#include "TdmDDBB.h"

TdmDDBB* dmDDBB = nullptr;
