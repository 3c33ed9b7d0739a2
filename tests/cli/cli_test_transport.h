// The path the command tests reach the simulated camera through: the whole
// path, as the program itself does (transport, Win32 layer, driver, USB bus).
#pragma once

#include "cli/camera_choice.h"
#include "sim/camera_model.h"

#include <iostream>
#include <memory>

inline lumacrest::cli::OpenedTransport MakeTestTransport(std::shared_ptr<sim::CameraModel> model) {
    return lumacrest::cli::OpenThroughPath(lumacrest::usb::CameraSelection{}, std::move(model),
                                           std::cerr, false);
}
