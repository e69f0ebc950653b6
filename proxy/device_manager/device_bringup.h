// Fixed values of device bring-up: the chip registers and addresses it uses, the scratch-register
// marks shared with the device reinitialisation, the bounds of its waits, and the sensor code of
// a temperature. Constants and one pure function; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace vlt::zeu::proxy::device_manager {

// ---- Chip registers and addresses ----
inline constexpr uint64_t kBootStatusRegister = 0x10006088;  // bit 0: boot firmware finished
// The firmware version: patch in bits 7..0, minor in 15..8, major in 31..16.
inline constexpr uint64_t kFirmwareVersionRegister = 0x10006090;
inline constexpr uint64_t kScratchRegister = 0x10005114;
inline constexpr uint64_t kDdrCheckAddress = 0x84100000;
inline constexpr uint32_t kDdrCheckWord = 0x00FABFAB;
inline constexpr uint64_t kMcpLoadAddress = 0x83800000;
// The MCP's IPCU control register; bit 1 is its run-stall (1: held, as at power-on).
inline constexpr uint64_t kMcpControlRegister = 0x10007020;
inline constexpr uint32_t kRunStallBit = 1u << 1;
inline constexpr uint64_t kNnpWindow = 0x12200000;
inline constexpr uint64_t kNnpIramCode = 0x40000;
inline constexpr uint64_t kNnpDramCode = 0x60000;
inline constexpr uint32_t kNnpCopyPacketId = 0x12341234;
inline constexpr uint32_t kNnpCopyQueue = 4;
inline constexpr uint64_t kRwcpIram = 0x10050000;
inline constexpr uint64_t kRwcpDram = 0x10058000;
inline constexpr uint64_t kRwcpControlRegister = 0x10032788;
inline constexpr uint32_t kRwcpControlBit16 = 1u << 16;

// ---- Scratch-register marks ----
// Written at the end of a bring-up: the chip still holds its state while it reads this value.
inline constexpr uint32_t kScratchInitialised = 0x600DFAB0;
// Written by a reinitialisation while it runs; differs from kScratchInitialised, so a chip that
// lost its state during a reinitialisation is never taken as brought up.
inline constexpr uint32_t kScratchReinitInProgress = 0x1D1EFAB0;

// ---- Throttle request ----
inline constexpr float kThrottleLowestTemperature = 5.0f;
inline constexpr float kThrottleHighestTemperature = 125.0f;
inline constexpr int kThrottleNoAnswer = 303;
inline constexpr int kThrottleRefused = 305;

// ---- Waits (the wait scale shortens them in tests) ----
// How long the throttle request waits for room in queue 6: the request path's bound.
inline constexpr auto kThrottleRoomBound = std::chrono::seconds(250);
// How long the NNP image copy may take; the transfer engine needs well under a millisecond.
inline constexpr auto kNnpCopyBound = std::chrono::seconds(10);
inline constexpr auto kNnpCopyPoll = std::chrono::milliseconds(10);
// The pause after each NNP image is written (through the system API's sleep).
inline constexpr int64_t kNnpImageSettleMs = 2000;
// IPCU occupancy reads while the MCP's start-up answer is awaited.
inline constexpr uint32_t kMcpAnswerPolls = 0x10000;

// The code of the sensor's transfer-curve point nearest to `celsius` (the higher code when it
// lies halfway between two points). Beyond the curve the nearest end, 0 or 1023; not a number 0.
[[nodiscard]] uint32_t temperature_to_sensor_code(float celsius);

}  // namespace vlt::zeu::proxy::device_manager
