// The USB driver interface: USB request blocks and their parts.
#pragma once

#include <usb.h>
