// On a machine without a USB bus the libusb backend finds nothing and says so.
#include "platform/usb/libusb_backend.h"

#include <gtest/gtest.h>

using namespace lumacrest::usb;

namespace {
class NullBus : public UsbBusSink {
  public:
    void DeviceArrived(std::shared_ptr<UsbDevice>) override { ++arrivals; }
    void DeviceLeft(const std::shared_ptr<UsbDevice>&) override {}
    int arrivals = 0;
};
}  // namespace

TEST(LibusbBackend, WithoutTheCameraEndsCleanlyWithAMessage) {
    NullBus bus;
    std::vector<std::string> messages;
    LibusbOptions options;
    options.vendorId = 0x1209;
    options.productId = 0x7FFE;  // an id no machine here carries
    options.onMessage = [&](const std::string& text) { messages.push_back(text); };
    {
        LibusbBackend backend(bus, options);
        backend.Start();  // false where libusb cannot run at all; either way it explains
        EXPECT_EQ(backend.OpenCount(), 0);
    }
    EXPECT_EQ(bus.arrivals, 0);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].rfind("USB camera: ", 0), 0u) << messages[0];
}
