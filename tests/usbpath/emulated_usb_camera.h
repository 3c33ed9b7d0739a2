// An emulated camera for libusb: umockdev presents a USB device to an
// unmodified libusb, and the usbdevfs requests reaching it are answered here
// from the camera's descriptors and a loop-back of its bulk pipes. Programs
// using it run under umockdev-wrapper.
#pragma once

#include "platform/usb/usb_descriptors.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace emulated {

using namespace lumacrest::usb;

// Answers the usbdevfs ioctls that libusb issues, without a kernel device behind them. The testbed
// publishes a device record in sysfs form and routes ioctls on its node to HandleIoctl, which gets
// the shared EmulatedCamera as user data. A submitted URB is carried out at once by HandleUrb and
// queued as completed; a later reap ioctl takes it off the queue and hands it back. Bytes sent to
// the OUT pipe wait in one buffer until an IN transfer takes them. The camera's mutex guards that
// buffer, the queue, the halt flag and the request log while ioctls are served.
inline constexpr char kSysPath[] = "/sys/devices/pci0000:00/usb1/1-1";
inline constexpr char kDevNode[] = "/dev/bus/usb/001/002";

// The emulated camera: descriptors, and a bulk IN pipe that returns what the
// OUT pipe received.
struct EmulatedCamera {
    DescriptorSet descriptors = BuildDescriptors(CameraLayout{});
    std::mutex mutex;
    std::vector<std::uint8_t> looped;
    std::deque<UMockdevIoctlData*> completed;  // URBs ready to reap, referenced
    std::vector<std::string> requests;
    bool halted = false;
    bool claimedElsewhere = false;  // another program holds the interface
};

// Two digits per byte, high half first and without separators, as the record's H: line needs: the
// bytes 0x12 0x01 give "1201".
inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// Success is passed as result 0 with error 0, failure as result -1 with a positive errno value.
// Each ioctl must be completed exactly once, or the calling program stays blocked in it.
inline void Complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// Runs the transfer inside the submit call. A USB failure such as a stall goes into urb->status
// while the ioctl itself succeeds; the ioctl fails with EFAULT only when the URB or its buffer
// cannot be resolved in the client's memory. A type other than control or bulk completes with
// status 0 and no bytes.
inline void HandleUrb(EmulatedCamera& camera, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urbData == nullptr) {
        g_clear_error(&error);
        return Complete(client, -1, EFAULT);
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    // The second resolve follows the pointer stored in the URB's buffer field, so it starts from
    // urbData and not from arg. The length comes from the URB, which is why the URB has to be
    // resolved first.
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
    if (buffer == nullptr) {
        g_clear_error(&error);
        return Complete(client, -1, EFAULT);
    }
    std::lock_guard lock(camera.mutex);
    urb->status = 0;
    urb->actual_length = 0;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // In a control URB the buffer opens with the 8-byte setup packet and the data stage
        // follows at byte 8. The 16-bit fields are little-endian: bytes 2 and 3 holding 0x00 0x01
        // make wValue 0x0100.
        const std::uint8_t* setupBytes = buffer->data;
        SetupPacket setup{setupBytes[0], setupBytes[1],
                          static_cast<std::uint16_t>(setupBytes[2] | setupBytes[3] << 8),
                          static_cast<std::uint16_t>(setupBytes[4] | setupBytes[5] << 8),
                          static_cast<std::uint16_t>(setupBytes[6] | setupBytes[7] << 8)};
        TransferResult result;
        if (AnswerGetDescriptor(camera.descriptors, setup, buffer->data + 8, result)) {
            camera.requests.push_back("descriptor");
        } else if (setup.bRequest == kRequestClearFeature) {
            // The endpoint named in the request is not looked at, because one flag stands for the
            // halt of both pipes.
            camera.halted = false;
            camera.requests.push_back("clear-halt");
        } else {
            result = {UsbStatus::Stall, 0};
        }
        if (result.status == UsbStatus::Stall) urb->status = -EPIPE;
        // Counts the data stage alone, without the 8 setup bytes, as usbdevfs does for control
        // transfers.
        urb->actual_length = static_cast<int>(result.transferred);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        // Tested before the direction, so a halted camera stalls IN and OUT alike and leaves the
        // looped bytes where they are.
        if (camera.halted) {
            urb->status = -EPIPE;
        } else if (urb->endpoint & 0x80) {
            // With 16 bytes waiting and 4096 asked, n is 16 and the URB ends short. With nothing
            // waiting, n is 0 and the URB still completes successfully instead of staying pending.
            const std::size_t n = std::min<std::size_t>(
                camera.looped.size(), static_cast<std::size_t>(urb->buffer_length));
            std::memcpy(buffer->data, camera.looped.data(), n);
            camera.looped.erase(camera.looped.begin(),
                                camera.looped.begin() + static_cast<long>(n));
            urb->actual_length = static_cast<int>(n);
            // The log keeps the length asked for, not the length moved: a 4096-byte read that
            // returns 16 bytes is logged as "bulk-in 4096".
            camera.requests.push_back("bulk-in " + std::to_string(urb->buffer_length));
        } else {
            // Appended without a boundary, so two OUT transfers in a row can come back in a single
            // IN transfer.
            camera.looped.insert(camera.looped.end(), buffer->data,
                                 buffer->data + urb->buffer_length);
            urb->actual_length = urb->buffer_length;
            camera.requests.push_back("bulk-out " + std::to_string(urb->buffer_length));
        }
    }
    // The queue takes its own reference because the URB has to outlive this ioctl; the reap branch
    // of HandleIoctl drops it. Queueing comes before Complete, so a reap that follows the submit
    // finds the URB.
    camera.completed.push_back(umockdev_ioctl_data_ref(urbData));
    Complete(client, 0, 0);
}

// Returning TRUE tells umockdev that the ioctl was handled. Branches that complete the client
// return directly, while a break means that client memory could not be resolved or written and
// leads to the shared EFAULT at the end.
inline gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& camera = *static_cast<EmulatedCamera*>(user);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, 4, &error);
            if (caps == nullptr) break;
            // libusb chooses how to submit and reap from these bits, so a capability added here
            // must also be honoured by the branches below.
            const std::uint32_t value =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            std::memcpy(caps->data, &value, 4);
            Complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
            if (camera.claimedElsewhere) {
                Complete(client, -1, EBUSY);
                return TRUE;
            }
            Complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_RESET:
            Complete(client, 0, 0);
            return TRUE;
        // Changes the same flag and logs the same text as the CLEAR_FEATURE control request in
        // HandleUrb, so the log reads alike whichever way the halt was cleared.
        case USBDEVFS_CLEAR_HALT: {
            std::lock_guard lock(camera.mutex);
            camera.halted = false;
            camera.requests.push_back("clear-halt");
            Complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            Complete(client, -1, ENODATA);  // no kernel driver holds the interface
            return TRUE;
        case USBDEVFS_SUBMITURB:
            HandleUrb(camera, client, arg);
            return TRUE;
        case USBDEVFS_REAPURBNDELAY: {
            std::unique_lock lock(camera.mutex);
            if (camera.completed.empty()) {
                // Unlocked before the pause so that a submit or a test reading the log is not held
                // up for that millisecond.
                lock.unlock();
                // Nothing ready: a short pause keeps libusb from spinning on a node
                // that always polls ready.
                g_usleep(1000);
                Complete(client, -1, EAGAIN);
                return TRUE;
            }
            // Oldest first, which keeps completions in the order of submission.
            UMockdevIoctlData* urb = camera.completed.front();
            camera.completed.pop_front();
            lock.unlock();
            // The caller's URB pointer is pointed at the finished URB, whose
            // status, length and data travel back with it.
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
            const bool ok = slot != nullptr && umockdev_ioctl_data_set_ptr(slot, 0, urb);
            // Drops the queue's reference whether or not the caller's pointer could be written, so
            // the failure path does not leak the URB.
            umockdev_ioctl_data_unref(urb);
            if (!ok) break;
            Complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB:
            // URBs are finished by the time their submit returns, so there is nothing to cancel;
            // EINVAL is how usbdevfs reports a URB that is no longer pending.
            Complete(client, -1, EINVAL);
            return TRUE;
        default:
            Complete(client, -1, ENOTTY);
            return TRUE;
    }
    g_clear_error(&error);
    Complete(client, -1, EFAULT);
    return TRUE;
}

// The camera plugged into a fresh testbed; create it before libusb starts.
class UmockdevCamera {
  public:
    UmockdevCamera() {
        testbed_ = umockdev_testbed_new();
        // The descriptors attribute in sysfs holds the device descriptor followed directly by the
        // configuration set, and libusb parses it in that order.
        std::vector<std::uint8_t> all = camera.descriptors.device;
        all.insert(all.end(), camera.descriptors.configuration.begin(),
                   camera.descriptors.configuration.end());
        // The P: line wants the path without "/sys", hence the 4 characters skipped. Bus and
        // device numbers must agree with the node name, 1 and 2 giving 001/002, and with the
        // device number: USB nodes have major 189 and minor (bus - 1) * 128 + (device - 1), here
        // 1.
        const std::string record = std::string("P: ") + (kSysPath + 4) +
                                   "\nN: bus/usb/001/002\n"
                                   "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                                   "E: DEVNAME=/dev/bus/usb/001/002\nE: BUSNUM=001\nE: DEVNUM=002\n"
                                   "A: busnum=1\\n\nA: devnum=2\\n\nA: dev=189:1\\n\n"
                                   "A: idVendor=1209\\n\nA: idProduct=0001\\n\n"
                                   "A: bConfigurationValue=1\\n\nA: speed=12\\n\n"
                                   "H: descriptors=" +
                                   Hex(all) + "\n";
        GError* error = nullptr;
        // Outside the mock environment the && stops here and no device is added. The node must
        // exist before the ioctl handler can be attached to it further down.
        ok_ = umockdev_in_mock_environment() &&
              umockdev_testbed_add_from_string(testbed_, record.c_str(), &error);
        g_clear_error(&error);
        // Created even when the step above failed, so the destructor has an object to release.
        handler_ = umockdev_ioctl_base_new();
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(HandleIoctl), &camera);
        ok_ = ok_ && umockdev_testbed_attach_ioctl(testbed_, kDevNode, handler_, &error);
        g_clear_error(&error);
    }
    // The handler holds a pointer to the camera member; this body runs before members are
    // destroyed, so the camera is still there while both objects are released.
    ~UmockdevCamera() {
        g_object_unref(handler_);
        g_object_unref(testbed_);
    }
    // The signal connection keeps the address of this object's camera, which a copy would not
    // share.
    UmockdevCamera(const UmockdevCamera&) = delete;
    UmockdevCamera& operator=(const UmockdevCamera&) = delete;

    // False when not running under umockdev-wrapper or the device could not be made.
    bool Ready() const { return ok_; }
    // Pulls the cable.
    void Unplug() {
        // The event is sent while the sysfs entry it refers to still exists; only then is the
        // entry taken away.
        umockdev_testbed_uevent(testbed_, kSysPath, "remove");
        umockdev_testbed_remove_device(testbed_, kSysPath);
    }

    EmulatedCamera camera;

  private:
    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    bool ok_ = false;
};

}  // namespace emulated
