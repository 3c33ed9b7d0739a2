// The USB driver interface library: descriptor walking and select-configuration requests.
#include <gtest/gtest.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "platform/wdm/verifier.h"

#include <vector>

namespace {

// Configuration 1: one interface with bulk IN 0x81 and bulk OUT 0x01.
std::vector<UCHAR> CameraConfiguration() {
    // The parts start at offsets 0, 9, 18 and 25, and 9 + 9 + 7 + 7 = 32 matches wTotalLength. The
    // tests below patch bytes by these offsets, so a change in layout must be carried into them.
    return {9, 2, 32,   0, 1,  1,    0, 0x80, 50,  // configuration, wTotalLength 32
            9, 4, 0,    0, 2,  0xFF, 0, 0,    0,   // interface 0, 2 endpoints
            7, 5, 0x81, 2, 64, 0,    0,            // bulk IN
            7, 5, 0x01, 2, 64, 0,    0};           // bulk OUT
}

TEST(UsbdTest, FindsTheInterfaceAndItsEndpoints) {
    auto bytes = CameraConfiguration();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // Each -1 means any value for that field. The first of the five is the interface number, so
    // passing 1 below finds nothing, as the set holds only interface 0.
    PUSB_INTERFACE_DESCRIPTOR iface =
        USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
    ASSERT_EQ(reinterpret_cast<UCHAR*>(iface), bytes.data() + 9);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 1, -1, -1, -1, -1), nullptr);
    // The walk starts at the interface descriptor and returns the first endpoint after it, which
    // is bulk IN.
    auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(config, config->wTotalLength, iface, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->bEndpointAddress, 0x81);
}

TEST(UsbdTest, HostileLengthsNeverLeadOutsideTheSet) {
    auto bytes = CameraConfiguration();
    bytes[18] = 0;  // an endpoint descriptor of length 0 would loop for ever
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    EXPECT_EQ(
        USBD_ParseDescriptors(config, config->wTotalLength, config, USB_ENDPOINT_DESCRIPTOR_TYPE),
        nullptr);
    bytes = CameraConfiguration();
    // The set now ends at offset 20, two bytes into the first endpoint descriptor at 18. Its
    // length and type can still be read, but its 7 bytes would run to 25, so it must not be
    // returned.
    bytes[2] = 20;  // wTotalLength cuts the endpoints off
    config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    EXPECT_EQ(
        USBD_ParseDescriptors(config, config->wTotalLength, config, USB_ENDPOINT_DESCRIPTOR_TYPE),
        nullptr);
}

TEST(UsbdTest, ConfigurationRequestHoldsOneRecordPerInterfaceWithItsPipes) {
    auto bytes = CameraConfiguration();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // The zeroed second entry ends the list: its null InterfaceDescriptor stops the scan.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    // The call fills in Interface with a pointer into the request itself, so it is valid only
    // until ExFreePool below and needs no freeing of its own.
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(list[0].Interface->Pipes[1].MaximumTransferSize,
              ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
    ExFreePool(urb);
    // The low two bits are the transfer method, 3, and the function number sits above them:
    // function 0 gives 0x220003 and function 1 gives 0x220007.
    EXPECT_EQ(IOCTL_INTERNAL_USB_SUBMIT_URB, 0x220003u);
    EXPECT_EQ(IOCTL_INTERNAL_USB_RESET_PORT, 0x220007u);
}

}  // namespace
