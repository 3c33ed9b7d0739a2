// Same header under its ddk/ path.
#pragma once

#include <usb.h>
