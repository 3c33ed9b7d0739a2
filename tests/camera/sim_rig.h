// A Camera talking to the simulated camera in-process, on one scripted clock:
// the camera's waits advance it, and the model's restarts run on it.
#pragma once

#include "camera/camera.h"
#include "sim/camera_model.h"
#include "sim/simulated_transport.h"

#include <cstdint>
#include <memory>
#include <string>

struct SimRig {
    explicit SimRig(const std::string& settingsPath = "/nonexistent/correction.dat") {
        model = std::make_shared<sim::CameraModel>([this] { return now; });
        auto t = std::make_unique<sim::SimulatedTransport>(model);
        transport = t.get();
        camera = std::make_unique<Camera>(settingsPath, std::move(t));
        camera->SetSleepFunction([this](int ms) { now += ms; });
    }

    template <class F>
    decltype(auto) State(F&& f) {
        return model->With(std::forward<F>(f));
    }
    std::size_t CommandCount() {
        return model->With([](sim::ModelState& s) { return s.commands.size(); });
    }
    std::uint8_t LastCommand() {
        return model->With([](sim::ModelState& s) { return s.commands.back()[0]; });
    }

    std::int64_t now = 0;
    std::shared_ptr<sim::CameraModel> model;
    sim::SimulatedTransport* transport = nullptr;
    std::unique_ptr<Camera> camera;
};
