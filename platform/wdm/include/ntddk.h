// The wider kernel header: everything of wdm.h (this layer has no extra services).
#pragma once

#include <wdm.h>
