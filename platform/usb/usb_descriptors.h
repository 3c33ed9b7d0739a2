// The descriptors a device serves, and the standard requests answered from them.
#pragma once

#include "platform/usb/usb_device.h"

#include <string>
#include <vector>

namespace lumacrest::usb {

struct EndpointLayout {
    std::uint8_t address = 0;
    std::uint8_t attributes = 2;  // bulk
    std::uint16_t maxPacketSize = 64;
};

struct DescriptorSet {
    std::vector<std::uint8_t> device;         // 18 bytes
    std::vector<std::uint8_t> configuration;  // the whole set, wTotalLength bytes
    std::uint16_t languageId = 0x0409;
    std::vector<std::u16string> strings;  // index 1, 2, ...
};

struct CameraLayout {
    std::uint16_t vendorId = 0x1209;  // the open test vendor id: a simulated camera
    std::uint16_t productId = 0x0001;
    std::u16string manufacturer = u"Brindlemark Corporation";
    std::u16string product = u"PIXAVERA Digital Camera";
    std::u16string serialNumber = u"SIM0001";
    std::u16string configurationName;  // empty: no string index
    std::u16string interfaceName;
    std::vector<EndpointLayout> endpoints = {{0x81, 2, 64}, {0x01, 2, 64}};
};

// Builds device and configuration descriptors (one configuration, one
// interface with the given endpoints) and the string table.
DescriptorSet BuildDescriptors(const CameraLayout& layout);

// Answers GET_DESCRIPTOR from `set`; false when the request is not one.
bool AnswerGetDescriptor(const DescriptorSet& set, const SetupPacket& setup, std::uint8_t* data,
                         TransferResult& result);

}  // namespace lumacrest::usb
