/*
 * Turns a camera layout into the raw descriptor bytes a USB device serves, then answers
 * GET_DESCRIPTOR requests from them. BuildDescriptors runs first and numbers the strings as it
 * collects them, so the indices inside the descriptors match the table that AnswerGetDescriptor
 * reads.
 */
#include "platform/usb/usb_descriptors.h"

#include <algorithm>
#include <cstring>

namespace lumacrest::usb {

namespace {

// USB sends the low byte first: 0x0110 becomes 10 01.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The index is the table size after adding, so it starts at 1. Index 0 means "no string": with the
// default layout the three names get 1, 2 and 3, the two empty ones 0.
std::uint8_t AddString(DescriptorSet& set, const std::u16string& text) {
    if (text.empty()) return 0;
    set.strings.push_back(text);
    return static_cast<std::uint8_t>(set.strings.size());
}

}  // namespace

DescriptorSet BuildDescriptors(const CameraLayout& layout) {
    DescriptorSet set;
    const std::uint8_t manufacturer = AddString(set, layout.manufacturer);
    const std::uint8_t product = AddString(set, layout.product);
    const std::uint8_t serial = AddString(set, layout.serialNumber);
    const std::uint8_t configurationName = AddString(set, layout.configurationName);
    const std::uint8_t interfaceName = AddString(set, layout.interfaceName);

    auto& d = set.device;
    d = {18, kDescriptorDevice};
    Put16(d, 0x0110);                  // USB 1.1
    d.insert(d.end(), {0, 0, 0, 64});  // class in the interface; 64-byte control packets
    Put16(d, layout.vendorId);
    Put16(d, layout.productId);
    Put16(d, 0x0100);
    d.insert(d.end(), {manufacturer, product, serial, 1});

    auto& c = set.configuration;
    // Configuration, interface and 7 bytes per endpoint: two endpoints give 9 + 9 + 14 = 32.
    const auto total = static_cast<std::uint16_t>(9 + 9 + 7 * layout.endpoints.size());
    c = {9, kDescriptorConfiguration};
    Put16(c, total);
    c.insert(c.end(), {1, 1, configurationName, 0x80, 50});  // bus powered, 100 mA
    c.insert(c.end(), {9, 4, 0, 0, static_cast<std::uint8_t>(layout.endpoints.size()), 0xFF, 0xFF,
                       0xFF, interfaceName});
    for (const auto& ep : layout.endpoints) {
        c.insert(c.end(), {7, 5, ep.address, ep.attributes});
        Put16(c, ep.maxPacketSize);
        c.push_back(0);
    }
    return set;
}

bool AnswerGetDescriptor(const DescriptorSet& set, const SetupPacket& setup, std::uint8_t* data,
                         TransferResult& result) {
    // False leaves the request to the caller, with `result` untouched; a stall below returns true,
    // as it is an answer.
    if (setup.bmRequestType != kDirectionIn || setup.bRequest != kRequestGetDescriptor)
        return false;
    const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
    const auto index = static_cast<std::uint8_t>(setup.wValue & 0xFF);
    std::vector<std::uint8_t> answer;
    if (type == kDescriptorDevice && index == 0) {
        answer = set.device;
    } else if (type == kDescriptorConfiguration && index == 0) {
        answer = set.configuration;
    } else if (type == kDescriptorString && index == 0) {
        answer = {4, kDescriptorString};
        Put16(answer, set.languageId);
    } else if (type == kDescriptorString && index <= set.strings.size() &&
               setup.wIndex == set.languageId) {
        // Index 0 was taken by the language list above, so the subtraction cannot wrap.
        const std::u16string& text = set.strings[index - 1];
        answer = {static_cast<std::uint8_t>(2 + 2 * text.size()), kDescriptorString};
        for (char16_t ch : text) Put16(answer, static_cast<std::uint16_t>(ch));
    } else {
        result = {UsbStatus::Stall, 0};
        return true;
    }
    // Hosts often ask for 9 bytes first to learn the total length; they get 9 of 32 and success.
    // With wLength 0 nothing is copied, so `data` may be null.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(answer.size(), setup.wLength));
    if (n) std::memcpy(data, answer.data(), n);
    result = {UsbStatus::Success, n};
    return true;
}

}  // namespace lumacrest::usb
