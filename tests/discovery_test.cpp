// Enumeration, lookup, reference counting and descriptor summaries against
// emulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "emu.h"
#include "internal.h"

// The suite links with --wrap for the C allocator, so the library's own
// allocations (its objects are linked in statically) come here, while
// libusb's go straight to the C library. While armed, the allocation that
// the countdown reaches fails, and what is allocated and freed is counted.
namespace {
// A run resets failed_kind, live and countdown first and sets armed last, so a hook that sees
// armed also sees fresh counters. The fields are atomics because the hooks run on whichever thread
// happens to allocate.
struct allocation_faults {
  std::atomic<bool> armed{false};
  std::atomic<long> countdown{-1};    // 0: the next allocation fails
  std::atomic<char> failed_kind{0};   // 'm', 'c' or 'r' for the one that failed
  // A block allocated before arming but freed while armed would push this below zero, so a zero at
  // the end is meaningful only when the measured call allocates and frees within the armed window.
  std::atomic<long> live{0};          // allocations minus frees while armed
};
allocation_faults g_faults;

// fetch_sub returns the value before the decrement, so a countdown of 2 lets two allocations pass
// and fails the third: the hooks see 2, 1, 0. It then runs on into negative numbers, so a run has
// one failure at most. Testing armed first keeps allocations outside a run from using up the
// countdown.
bool fail_this_one(char kind) {
  if (!g_faults.armed.load() || g_faults.countdown.fetch_sub(1) != 0) return false;
  g_faults.failed_kind = kind;
  return true;
}
}  // namespace

extern "C" {
// With --wrap the linker resolves a __real_ name to the C library's function and sends the wrapped
// objects' plain calls to the matching __wrap_ function. Calling malloc by its plain name inside a
// hook could lead back into the hook.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);

void *__wrap_malloc(size_t size) {
  if (fail_this_one('m')) return nullptr;
  void *p = __real_malloc(size);
  if (p && g_faults.armed.load()) g_faults.live++;
  return p;
}
void *__wrap_calloc(size_t count, size_t size) {
  if (fail_this_one('c')) return nullptr;
  void *p = __real_calloc(count, size);
  if (p && g_faults.armed.load()) g_faults.live++;
  return p;
}
// Only a realloc of a null pointer creates a block. Resizing an existing one swaps one live block
// for another and leaves the count alone. When the failure is injected the old block is untouched
// and still belongs to the caller, as the C standard has it for a failed realloc.
void *__wrap_realloc(void *old, size_t size) {
  if (fail_this_one('r')) return nullptr;
  void *p = __real_realloc(old, size);
  if (p && !old && g_faults.armed.load()) g_faults.live++;
  return p;
}
// Freeing null releases nothing, so it must not lower the count. The block is still released when
// the hooks are not armed; only the counting stops.
void __wrap_free(void *p) {
  if (p && g_faults.armed.load()) g_faults.live--;
  __real_free(p);
}
}

namespace {

using zelvo_emu::Bytes;
using zelvo_emu::ConfigBuilder;
using zelvo_emu::DeviceDescriptor;
using zelvo_emu::DeviceSpec;

// The class and subclass follow the USB video class: class 0x0E with subclass 0x01 is VideoControl
// and with subclass 0x02 is VideoStreaming. Class 0xFF is vendor specific.
struct iface_spec {
  uint8_t number, alt, cls, sub;
};

// A device whose configuration holds just the given interface descriptors.
DeviceSpec plain_device(uint16_t vid, uint16_t pid, std::vector<iface_spec> ifaces,
                        std::string serial = "SN1") {
  ConfigBuilder b;
  b.config();
  // Entries that share a number but differ in alt become alternate settings of one interface,
  // which is how the tests hide a streaming setting behind others.
  for (const auto &i : ifaces) b.interface(i.number, i.alt, i.cls, i.sub);
  DeviceDescriptor d;
  d.idVendor = vid;
  d.idProduct = pid;
  DeviceSpec spec = DeviceSpec::from_bytes(d.bytes(), b.build());
  spec.with_strings("Maker", "Cam", serial);
  return spec;
}

// A test attaches its devices to bench, calls init() and then uses ctx. Googletest runs TearDown
// before it destroys the fixture's members, so the library's context is closed while the emulated
// devices still exist.
class DiscoveryTest : public testing::Test {
 protected:
  void TearDown() override {
    if (ctx) zelvo_exit(ctx);
  }
  void init() { ASSERT_EQ(zelvo_init(&ctx, nullptr), ZELVO_SUCCESS); }
  // (vendor, product) of each listed device, in order.
  std::vector<std::pair<int, int>> listed_ids() {
    zelvo_device **list = nullptr;
    // ASSERT macros work only in functions that return void, so this helper records failures with
    // EXPECT and leaves early on a null list instead of walking it.
    EXPECT_EQ(zelvo_get_device_list(ctx, &list), ZELVO_SUCCESS);
    std::vector<std::pair<int, int>> ids;
    if (!list) return ids;
    for (zelvo_device **it = list; *it; ++it) {
      // A count of 1 shows that the fresh list is the sole owner of each device. The array ends at
      // a null pointer, so no length is returned.
      EXPECT_EQ((*it)->ref_count, 1);
      EXPECT_EQ((*it)->context, ctx);
      libusb_device_descriptor d;
      EXPECT_EQ(libusb_get_device_descriptor((*it)->usb_device, &d), 0);
      ids.emplace_back(d.idVendor, d.idProduct);
    }
    // The second argument 1 drops the list's reference to each device along with the array, so the
    // ids have to be copied out before this call.
    zelvo_free_device_list(list, 1);
    return ids;
  }

  // (vendor, product, serial) of every attached device, in libusb's order,
  // which is the order the library must keep.
  struct usb_id {
    int vid, pid;
    std::string serial;
  };
  // This asks libusb through the library's own context, giving an expected order that does not
  // depend on the library's filtering. The serial is read from the opened device; one that cannot
  // be opened or has no serial string gets an empty one.
  std::vector<usb_id> libusb_order() {
    std::vector<usb_id> ids;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx->usb_context, &list);
    // A negative count from libusb means an error. The loop then does not run and the result is
    // empty, which the callers notice through their size checks.
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d;
      EXPECT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
      std::string serial;
      libusb_device_handle *h = nullptr;
      if (libusb_open(list[i], &h) == 0) {
        unsigned char text[64];
        int len = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
        // The returned length leaves out the terminator, so the text is taken by length. Without a
        // serial string libusb returns an error code, which is negative, and serial stays empty.
        if (len > 0) serial.assign(reinterpret_cast<char *>(text), size_t(len));
        libusb_close(h);
      }
      ids.push_back({d.idVendor, d.idProduct, serial});
    }
    libusb_free_device_list(list, 1);
    return ids;
  }

  zelvo_emu::Bench bench;
  zelvo_context *ctx = nullptr;
};

TEST_F(DiscoveryTest, NoVideoDeviceGivesAnEmptyListAndNoMatch) {
  bench.add(plain_device(0x1111, 0x0001, {{0, 0, 0x03, 0x01}}));  // a keyboard
  init();
  zelvo_device **list = nullptr;
  // Finding nothing counts as success for the list call: the caller still gets an array, holding
  // only its null terminator, and must free it.
  ASSERT_EQ(zelvo_get_device_list(ctx, &list), ZELVO_SUCCESS);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
  zelvo_free_device_list(list, 1);

  // The address 0x1 is a marker that is never dereferenced. If it is still there after the failed
  // lookup, the library has not written to the output parameter, not even a null.
  zelvo_device *dev = reinterpret_cast<zelvo_device *>(0x1);
  EXPECT_EQ(zelvo_find_device(ctx, &dev, 0, 0, nullptr), ZELVO_ERROR_NO_DEVICE);
  EXPECT_EQ(dev, reinterpret_cast<zelvo_device *>(0x1));
  zelvo_device **devs = reinterpret_cast<zelvo_device **>(0x1);
  EXPECT_EQ(zelvo_find_devices(ctx, &devs, 0, 0, nullptr), ZELVO_ERROR_NO_DEVICE);
  EXPECT_EQ(devs, reinterpret_cast<zelvo_device **>(0x1));
}

TEST_F(DiscoveryTest, VideoTestLooksForAStreamingAlternateSetting) {
  // In enumeration order; each row: the device and whether it is listed.
  struct row {
    DeviceSpec spec;
    bool listed;
  };
  // Rows of vendor 0x199E pin down exceptions by product: 0x8201, 0x8205 and 0x8208 stay unlisted
  // although they have a standard streaming setting, while 0x8209 is listed. 0x8101 and 0x8102 are
  // listed with subclass 0x02 under vendor class 0xFF, but 0x8300 is not, and neither is 0x8101
  // when its subclass is 0x03.
  std::vector<row> rows = {
      {plain_device(0x2000, 0x0001, {{0, 0, 0x0E, 0x01}}), false},  // VideoControl only
      {plain_device(0x2000, 0x0002, {{0, 0, 0x0E, 0x01}, {1, 0, 0x0E, 0x02}}), true},
      // The only streaming setting is alternate setting 3 of interface 2.
      {plain_device(0x2000, 0x0003,
                    {{0, 0, 0x0E, 0x01}, {1, 0, 0x01, 0x01}, {2, 0, 0xFF, 0x00}, {2, 1, 0xFF, 0x00},
                     {2, 2, 0x0E, 0x01}, {2, 3, 0x0E, 0x02}}),
       true},
      {plain_device(0x2000, 0x0004, {{0, 0, 0xFF, 0x02}}), false},  // vendor class elsewhere
      {plain_device(0x199E, 0x8205, {{0, 0, 0x0E, 0x01}, {1, 0, 0x0E, 0x02}}), false},
      {plain_device(0x199E, 0x8201, {{0, 0, 0x0E, 0x02}}), false},
      {plain_device(0x199E, 0x8208, {{0, 0, 0x0E, 0x02}}), false},
      {plain_device(0x199E, 0x8209, {{0, 0, 0x0E, 0x02}}), true},
      {plain_device(0x199E, 0x8101, {{0, 0, 0xFF, 0x01}, {1, 0, 0xFF, 0x02}}), true},
      {plain_device(0x199E, 0x8102, {{0, 0, 0xFF, 0x02}}), true},
      {plain_device(0x199E, 0x8300, {{0, 0, 0xFF, 0x02}}), false},
      {plain_device(0x199E, 0x8101, {{0, 0, 0xFF, 0x03}}), false},
  };
  // Serials tell the rows apart; the list keeps libusb's order.
  std::vector<std::string> listed_serials;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The product id alone would not do as a key: 0x199E:0x8101 appears twice, once listed and
    // once not. The row number in the serial says which of the two libusb returned.
    rows[i].spec.with_strings("Maker", "Cam", "row" + std::to_string(i));
    if (rows[i].listed) listed_serials.push_back("row" + std::to_string(i));
    bench.add(rows[i].spec);
  }
  init();
  std::vector<std::pair<int, int>> expected;
  // The expectation follows libusb's order and not the order of rows, because enumeration need not
  // return devices in the order they were added.
  for (const auto &id : libusb_order())
    if (std::find(listed_serials.begin(), listed_serials.end(), id.serial) != listed_serials.end())
      expected.emplace_back(id.vid, id.pid);
  // This catches a serial that could not be read. Its row would otherwise drop out of the
  // expectation without a word.
  EXPECT_EQ(expected.size(), listed_serials.size());
  EXPECT_EQ(listed_ids(), expected);
}

TEST_F(DiscoveryTest, UnreadableConfigurationLeavesTheDeviceOut) {
  bench.add(zelvo_emu::default_camera());
  DeviceDescriptor d;
  d.idVendor = 0x3000;
  // A streaming interface announcing an endpoint that isn't there: libusb
  // enumerates the device but can't parse its configuration.
  ConfigBuilder broken;
  broken.config().interface(0, 0, 0x0E, 0x02).fix_count(1);
  bench.add(DeviceSpec::from_bytes(d.bytes(), broken.build()));
  bench.add(zelvo_emu::default_camera({.bcdUVC = 0x0100, .vid = 0x3001, .pid = 2}));
  init();
  // All three devices reach libusb, so the one absent from the library's list was left out by the
  // library and not lost during enumeration.
  ASSERT_EQ(libusb_order().size(), 3u);
  auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0].first, 0x3000);
  EXPECT_NE(ids[1].first, 0x3000);
}

TEST_F(DiscoveryTest, FindDeviceMatchesVendorProductAndSerial) {
  bench.add(zelvo_emu::default_camera({.vid = 0x4000, .pid = 1, .serial = "AbC"}));
  bench.add(zelvo_emu::default_camera({.vid = 0x4000, .pid = 2, .serial = "abc"}));
  bench.add(zelvo_emu::default_camera({.vid = 0x4001, .pid = 2, .serial = ""}));
  init();
  const auto order = libusb_order();
  // A vendor or product of 0 and a null serial match any device, and the given criteria must hold
  // together: 0x4000:1 with "abc" fails because that serial belongs to product 2. Serials compare
  // with case, so "ABC" finds neither "AbC" nor "abc". The loop below replaces the expectation of
  // two rows whose null does not mean a failed lookup.
  struct {
    int vid, pid;
    const char *serial;
    const char *expected;  // serial of the device found, null for no match
  } cases[] = {
      {0, 0, nullptr, nullptr},  // the first listed device, whichever it is
      {0x4000, 2, nullptr, "abc"}, {0, 2, "abc", "abc"}, {0x4001, 0, nullptr, nullptr},
      {0, 0, "abc", "abc"},       {0, 0, "AbC", "AbC"},  {0, 0, "ABC", nullptr},
      {0, 0, "", nullptr},  // empty strings are never stored, so never match
      {0x4000, 1, "abc", nullptr}, {0x5000, 0, nullptr, nullptr},
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.vid << ":" << c.pid << " " << (c.serial ? c.serial : "(null)"));
    bool expect_match = c.expected != nullptr;
    std::string expected = c.expected ? c.expected : "";
    // With no criteria the answer is the first device in libusb's order, which is known only at
    // run time, so the expectation is filled in here.
    if (c.vid == 0 && c.pid == 0 && !c.serial) {
      expect_match = true;
      expected = order.at(0).serial;
    }
    if (c.vid == 0x4001) {  // the device with the empty serial string
      expect_match = true;
      expected = "";
    }
    zelvo_device *dev = nullptr;
    zelvo_error rc = zelvo_find_device(ctx, &dev, c.vid, c.pid, c.serial);
    if (!expect_match) {
      EXPECT_EQ(rc, ZELVO_ERROR_NO_DEVICE);
      EXPECT_EQ(dev, nullptr);
      continue;
    }
    ASSERT_EQ(rc, ZELVO_SUCCESS);
    EXPECT_EQ(dev->ref_count, 1);
    zelvo_device_descriptor *desc = nullptr;
    ASSERT_EQ(zelvo_get_device_descriptor(dev, &desc), ZELVO_SUCCESS);
    // Building a std::string from a null pointer is undefined, so a missing serial is turned into
    // an empty string before the comparison.
    EXPECT_EQ(desc->serial_number ? std::string(desc->serial_number) : std::string(), expected);
    zelvo_free_device_descriptor(desc);
    zelvo_unref_device(dev);
  }
}

TEST_F(DiscoveryTest, FindDevicesCollectsEveryMatchInOrder) {
  bench.add(zelvo_emu::default_camera({.vid = 0x4000, .pid = 1, .serial = "A"}));
  bench.add(zelvo_emu::default_camera({.vid = 0x4100, .pid = 1, .serial = "B"}));
  bench.add(zelvo_emu::default_camera({.vid = 0x4000, .pid = 3, .serial = "C"}));
  init();
  zelvo_device **devs = nullptr;
  ASSERT_EQ(zelvo_find_devices(ctx, &devs, 0x4000, 0, nullptr), ZELVO_SUCCESS);
  std::vector<std::string> serials;
  for (zelvo_device **it = devs; *it; ++it) {
    EXPECT_EQ((*it)->ref_count, 1);
    zelvo_device_descriptor *desc = nullptr;
    ASSERT_EQ(zelvo_get_device_descriptor(*it, &desc), ZELVO_SUCCESS);
    serials.push_back(desc->serial_number ? desc->serial_number : "(null)");
    zelvo_free_device_descriptor(desc);
  }
  // Vendor 0x4000 belongs to the first and third camera added, so two matches are expected, in
  // whatever order libusb enumerates them.
  std::vector<std::string> expected;
  for (const auto &id : libusb_order())
    if (id.vid == 0x4000) expected.push_back(id.serial);
  EXPECT_EQ(expected.size(), 2u);
  EXPECT_EQ(serials, expected);
  zelvo_free_device_list(devs, 1);
}

TEST_F(DiscoveryTest, ReferencesAreCountedWithLibusbReferences) {
  bench.add(zelvo_emu::default_camera());
  init();
  zelvo_device **list = nullptr;
  ASSERT_EQ(zelvo_get_device_list(ctx, &list), ZELVO_SUCCESS);
  zelvo_device *dev = list[0];
  ASSERT_NE(dev, nullptr);
  // Only the array goes; the reference passes to us.
  zelvo_free_device_list(list, 0);
  EXPECT_EQ(dev->ref_count, 1);
  zelvo_ref_device(dev);
  EXPECT_EQ(dev->ref_count, 2);
  zelvo_unref_device(dev);
  EXPECT_EQ(dev->ref_count, 1);
  // The libusb device is still alive through our reference.
  EXPECT_GE(zelvo_get_bus_number(dev), 1);
  // The last reference is released here, before TearDown closes the context the device belongs to.
  zelvo_unref_device(dev);
}

TEST_F(DiscoveryTest, BusAndAddressComeFromLibusb) {
  // The references stay valid across the second add because the bench holds its devices through
  // pointers, so growing its list does not move them.
  auto &a = bench.add(zelvo_emu::default_camera({.serial = "A"}));
  auto &b = bench.add(zelvo_emu::default_camera({.serial = "B"}));
  init();
  for (auto *emu : {&a, &b}) {
    zelvo_device *dev = nullptr;
    // String 3 holds the emulated serial. Searching by it pairs each library device with its
    // emulated twin without relying on enumeration order.
    ASSERT_EQ(zelvo_find_device(ctx, &dev, 0, 0, emu->spec().strings.at(3).c_str()), ZELVO_SUCCESS);
    EXPECT_EQ(zelvo_get_bus_number(dev), emu->busnum());
    EXPECT_EQ(zelvo_get_device_address(dev), emu->devnum());
    zelvo_unref_device(dev);
  }
}

TEST_F(DiscoveryTest, SummaryCarriesIdsAndStringsCutTo63Characters) {
  const std::string long_product(80, 'p');
  bench.add(zelvo_emu::default_camera(
      {.vid = 0x4321, .pid = 0x8765, .manufacturer = "Maker", .product = long_product, .serial = "S-1"}));
  DeviceDescriptor no_strings;
  // Index 0 in a device descriptor means that there is no such string, so the summary must leave
  // the three text fields null instead of making them empty.
  no_strings.iManufacturer = no_strings.iProduct = no_strings.iSerialNumber = 0;
  no_strings.idVendor = 0x4322;
  DeviceSpec bare = zelvo_emu::default_camera();
  bare.device = no_strings.bytes();
  bare.strings.clear();
  bench.add(bare);
  init();

  zelvo_device *with_strings = nullptr, *bare_dev = nullptr;
  ASSERT_EQ(zelvo_find_device(ctx, &with_strings, 0x4321, 0, nullptr), ZELVO_SUCCESS);
  ASSERT_EQ(zelvo_find_device(ctx, &bare_dev, 0x4322, 0, nullptr), ZELVO_SUCCESS);

  zelvo_device_descriptor *desc = nullptr;
  ASSERT_EQ(zelvo_get_device_descriptor(with_strings, &desc), ZELVO_SUCCESS);
  EXPECT_EQ(desc->idVendor, 0x4321);
  EXPECT_EQ(desc->idProduct, 0x8765);
  EXPECT_STREQ(desc->serial_number, "S-1");
  EXPECT_STREQ(desc->manufacturer_name, "Maker");
  // The product name has 80 characters and the first 63 of them must survive, which together with
  // a terminator makes 64 bytes.
  EXPECT_EQ(std::string(desc->product_name), long_product.substr(0, 63));
  zelvo_free_device_descriptor(desc);

  ASSERT_EQ(zelvo_get_device_descriptor(bare_dev, &desc), ZELVO_SUCCESS);
  EXPECT_EQ(desc->idVendor, 0x4322);
  EXPECT_EQ(desc->serial_number, nullptr);
  EXPECT_EQ(desc->manufacturer_name, nullptr);
  EXPECT_EQ(desc->product_name, nullptr);
  zelvo_free_device_descriptor(desc);
  zelvo_unref_device(with_strings);
  zelvo_unref_device(bare_dev);
}

TEST_F(DiscoveryTest, NonMatchingSerialNeverMatchesADeviceWithoutOne) {
  DeviceSpec bare = zelvo_emu::default_camera();
  DeviceDescriptor d;
  // Only the index in the device descriptor is cleared. Any serial text left in the spec can no
  // longer be found by the host, because nothing refers to it.
  d.iSerialNumber = 0;
  bare.device = d.bytes();
  bench.add(bare);
  init();
  zelvo_device *dev = nullptr;
  EXPECT_EQ(zelvo_find_device(ctx, &dev, 0, 0, "ZELVO0001"), ZELVO_ERROR_NO_DEVICE);
  // The lookup without a serial finds the device, which shows that the failure above came from the
  // serial and not from a missing camera.
  ASSERT_EQ(zelvo_find_device(ctx, &dev, 0, 0, nullptr), ZELVO_SUCCESS);
  zelvo_unref_device(dev);
}

// Each allocation of a call fails in turn. Running out of memory for a
// record, an array or a summary gives NO_MEM with nothing written and
// nothing left allocated, in the lookups too (where a summary that could
// not be made is no reason to pass a device over); a string copy that fails
// only leaves its field NULL. Once no allocation fails, the call succeeds.
TEST_F(DiscoveryTest, RunningOutOfMemoryReportsNoMemAndLeavesNothing) {
  bench.add(zelvo_emu::default_camera({.vid = 0x4000, .pid = 1, .serial = "A"}));
  bench.add(zelvo_emu::default_camera({.vid = 0x4000, .pid = 2, .serial = "B"}));
  init();
  // This device is fetched before any fault is armed, so its own allocations stay out of the
  // counts and the summary case has a device to describe.
  zelvo_device *some_dev = nullptr;
  ASSERT_EQ(zelvo_find_device(ctx, &some_dev, 0, 0, nullptr), ZELVO_SUCCESS);

  auto list_size = [](zelvo_device **list) {
    size_t n = 0;
    while (list[n]) ++n;
    return n;
  };
  // A runner sets complete when the output fits the result: on success the object has the expected
  // content, on failure the marker 0x1 is still in place. What it made is released inside the
  // armed window so that the live count can return to zero.
  struct call_case {
    const char *name;
    // Runs the call; on success checks and releases what it made.
    std::function<zelvo_error(bool &complete)> run;
  };
  const std::vector<call_case> cases = {
      {"device list",
       [&](bool &complete) {
         zelvo_device **list = reinterpret_cast<zelvo_device **>(0x1);
         const zelvo_error rc = zelvo_get_device_list(ctx, &list);
         complete = rc == ZELVO_SUCCESS && list_size(list) == 2;
         if (rc == ZELVO_SUCCESS) zelvo_free_device_list(list, 1);
         else complete = list == reinterpret_cast<zelvo_device **>(0x1);
         return rc;
       }},
      {"find device",
       [&](bool &complete) {
         zelvo_device *dev = reinterpret_cast<zelvo_device *>(0x1);
         const zelvo_error rc = zelvo_find_device(ctx, &dev, 0x4000, 0, nullptr);
         complete = rc == ZELVO_SUCCESS ? dev->ref_count == 1 : dev == reinterpret_cast<zelvo_device *>(0x1);
         if (rc == ZELVO_SUCCESS) zelvo_unref_device(dev);
         return rc;
       }},
      {"find devices",
       [&](bool &complete) {
         zelvo_device **devs = reinterpret_cast<zelvo_device **>(0x1);
         const zelvo_error rc = zelvo_find_devices(ctx, &devs, 0x4000, 0, nullptr);
         complete = rc == ZELVO_SUCCESS ? list_size(devs) == 2 : devs == reinterpret_cast<zelvo_device **>(0x1);
         if (rc == ZELVO_SUCCESS) zelvo_free_device_list(devs, 1);
         return rc;
       }},
      {"summary",
       [&](bool &complete) {
         zelvo_device_descriptor *desc = reinterpret_cast<zelvo_device_descriptor *>(0x1);
         const zelvo_error rc = zelvo_get_device_descriptor(some_dev, &desc);
         // Only the vendor id is checked on success, since a text field may rightly be null when
         // its string copy was the allocation that failed.
         complete = rc == ZELVO_SUCCESS ? desc->idVendor == 0x4000
                                        : desc == reinterpret_cast<zelvo_device_descriptor *>(0x1);
         if (rc == ZELVO_SUCCESS) zelvo_free_device_descriptor(desc);
         return rc;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Pass n lets n allocations through and fails the next, so each allocation of the call gets
    // its turn. The first pass in which nothing failed ends the loop. The limit of 100 stops a
    // call that would go on allocating forever.
    for (long n = 0;; ++n) {
      SCOPED_TRACE(n);
      ASSERT_LT(n, 100);
      g_faults.failed_kind = 0;
      g_faults.live = 0;
      g_faults.countdown = n;
      g_faults.armed = true;
      bool complete = false;
      const zelvo_error rc = c.run(complete);
      // The faults are disarmed before the checks, so nothing the assertions themselves allocate
      // can fail or be counted.
      g_faults.armed = false;
      g_faults.countdown = -1;
      EXPECT_TRUE(complete);
      EXPECT_EQ(g_faults.live.load(), 0);
      const char kind = g_faults.failed_kind.load();
      if (kind == 0) {  // every allocation succeeded
        EXPECT_EQ(rc, ZELVO_SUCCESS);
        break;
      }
      // Strings are the only copies made with malloc.
      EXPECT_EQ(rc, kind == 'm' ? ZELVO_SUCCESS : ZELVO_ERROR_NO_MEM) << "failed: " << kind;
    }
  }
  zelvo_unref_device(some_dev);
}

}  // namespace
