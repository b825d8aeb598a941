// An AHCI 1.3 host bus adapter as its driver sees it behind BAR 5: the global registers (CAP, GHC,
// IS, PI, VS) and per port PxCLB/PxCLBU, PxFB/PxFBU, PxIS and PxSERR (write 1 to clear), PxIE,
// PxCMD with the ST/CR and FRE/FR handshakes and CLO, PxTFD, PxSIG, PxSSTS/PxSCTL (COMRESET through
// SCTL.DET), PxSACT and PxCI. A command issued through PxCI is fetched from the command list and
// table in firmware memory (through the function's DMA view, so only what the PCI I/O protocol
// mapped or the firmware arena is reached), its PRDs are walked, the SATA drive on the port runs
// it, and after the drive's time on the virtual clock the HBA writes the data, PRDBC, the PIO
// Setup FIS (offset 0x20 of the port's FIS area) and the device-to-host register FIS (0x40).
//
// Errors as an HBA has them: a task-file error (ERR in the drive's status) sets PxIS.TFES and
// stops the port with the command still in PxCI; data beyond the PRDs sets PxIS.OFS; a memory
// access nothing backs sets PxIS.HBFS; all three stop the port until ST is cleared.
//
// Faults on demand: FR or CR that never follow; a completion replayed from given register and
// FIS values in place of the drive's (the fuzzers use it).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "host/core/clock.h"
#include "host/disk/sata_drive.h"
#include "host/io/io_bus.h"
#include "host/pci/pci_io_device.h"
#include "uefi/ahci.h"

namespace host {


struct AhciHbaConfig {
  UINT32 ports = 6;                // CAP.NP + 1
  UINT32 implemented = 0x3F;       // PI
  UINT32 slots = 32;               // CAP.NCS + 1
  bool s64a = true;
  bool sclo = true;
  bool sss = true;
  bool cpd = false;                // every port reports cold presence detection
  UINT64 handshakeNs = 2000;       // FR after FRE, CR after ST
  UINT64 linkNs = 1000000;         // COMRESET released until the link is up
};

struct AhciHbaFaults {
  bool frNeverFollows = false;
  bool crNeverClears = false;
  // After a COMRESET the link never comes up again.
  bool linkStaysDown = false;
  // Wins over the drive for the next command on any port.
  struct Replay {
    std::optional<std::array<UINT8, 20>> pioSetup;  // posted at FIS offset 0x20
    std::optional<std::array<UINT8, 20>> d2h;       // posted at FIS offset 0x40
    UINT32 tfd = 0x50;
    UINT32 portIs = 0;        // ORed into PxIS
    UINT32 prdbc = 0;         // written into the command header
    UINT32 dataBytes = 0;     // bytes of 0xA5 written through the PRDs (never past them)
    bool clearCi = true;
    UINT64 delayNs = 20000;
  };
  std::optional<Replay> replay;
};

class AhciHba : public IoDevice {
 public:
  AhciHba(AhciHbaConfig config, Clock &clock, PciIoDevice &function);
  ~AhciHba() override;
  AhciHba(const AhciHba &) = delete;
  AhciHba &operator=(const AhciHba &) = delete;

  // A drive on a port (nullptr: an empty port). The drive's power is the board's business.
  void Attach(UINT32 port, SataDrive *drive);
  SataDrive *Drive(UINT32 port) const { return port < ports_.size() ? ports_[port].drive : nullptr; }
  AhciHbaFaults &Faults() { return faults_; }
  const AhciHbaConfig &Config() const { return config_; }

  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;
  // The registers are 32 bits wide; other accesses are not decoded.
  bool Claims(UINT64, UINT32 width) override { return width == 4; }

  // Moves the HBA and its drives to the clock's time; the board calls it as the clock advances.
  void Tick();

  // The board's side: a register as it stands, and a write that skips the register rules (an
  // earlier driver's programming, a test's setting).
  UINT32 Register(UINT64 offset);
  void Poke(UINT32 port, UINT64 portOffset, UINT32 value);
  // Commands the HBA has started, as (port, opcode).
  const std::vector<std::pair<UINT32, UINT8>> &Issued() const { return issued_; }
  void ClearIssued() { issued_.clear(); }

 private:
  struct Command {
    UINT32 slot = 0;
    AtaTaskFile taskFile;
    AtaCommandPlan plan;
    bool write = false;
    UINT64 headerAddress = 0;
    std::vector<std::pair<UINT64, UINT32>> prds;  // bus address, bytes
    UINT64 doneNs = 0;
    std::optional<AtaCompletion> completion;
    std::optional<AhciHbaFaults::Replay> replay;
  };
  struct Port {
    SataDrive *drive = nullptr;
    UINT32 clb = 0, clbu = 0, fb = 0, fbu = 0, is = 0, ie = 0, cmd = 0, tfd = 0x7F, sig = 0xFFFFFFFF, ssts = 0, sctl = 0, serr = 0, sact = 0,
           ci = 0;
    UINT64 frAt = 0, crAt = 0, cloAt = 0, linkAt = 0;
    bool awaitingSignature = false;
    bool stopped = false;  // a fatal or task-file error stopped the port until ST is cleared
    std::optional<Command> active;
  };

  UINT32 PortRead(Port &p, UINT64 reg);
  void PortWrite(UINT32 index, Port &p, UINT64 reg, UINT32 value);
  void ResetHba();
  void ResetPort(Port &p, bool keepAddresses);
  void LinkUp(Port &p);
  void TickPort(UINT32 index, Port &p, UINT64 now);
  void StartCommand(UINT32 index, Port &p, UINT64 now);
  void FinishCommand(UINT32 index, Port &p);
  void PostFis(Port &p, UINT64 offset, const UINT8 *fis, size_t size);
  void Fatal(Port &p, UINT32 bit);
  void UpdateGlobalIs();
  UINT64 Join(UINT32 low, UINT32 high) const { return config_.s64a ? (UINT64(high) << 32 | low) : low; }
  UINT8 *Dma(UINT64 address, UINT64 size) { return function_.DmaAddress(address, size); }

  AhciHbaConfig config_;
  AhciHbaFaults faults_;
  Clock &clock_;
  PciIoDevice &function_;
  UINT32 ghc_ = 0, is_ = 0;
  std::vector<Port> ports_;
  std::vector<std::pair<UINT32, UINT8>> issued_;
};

}  // namespace host
