// The path the command tests reach the simulated camera through.
#pragma once

#include "sim/camera_model.h"
#include "sim/simulated_transport.h"

#include <memory>

inline std::unique_ptr<CameraTransport> MakeTestTransport(std::shared_ptr<sim::CameraModel> model) {
    return std::make_unique<sim::SimulatedTransport>(std::move(model));
}
