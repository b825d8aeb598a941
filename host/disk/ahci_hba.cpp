/*
 * Models an AHCI controller's registers and DMA on a virtual clock. Guest reads and writes call
 * Tick first, which advances the drives and settles every handshake, link and command deadline
 * that has passed, so state moves only when someone ticks or touches a register. A write to PxCI
 * goes through TickPort to StartCommand, which fetches the command from memory, has the drive run
 * it and parks the result in the port's active command. FinishCommand delivers data, FISes and
 * status once the due time is reached. A fatal or task-file error sets the port's stopped flag,
 * which keeps further commands from starting.
 */
#include "host/disk/ahci_hba.h"

#include <algorithm>
#include <cstring>

namespace host {

using namespace ahci;

namespace {

constexpr UINT32 kSerrExchanged = 1u << 26;  // DIAG.X: the link saw a COMINIT


bool IsPio(AtaDataPhase phase) { return phase == AtaDataPhase::PioIn || phase == AtaDataPhase::PioOut; }
bool IsIn(AtaDataPhase phase) { return phase == AtaDataPhase::PioIn || phase == AtaDataPhase::DmaIn; }

// A register FIS (device to host) or the registers of a PIO Setup FIS, from a completion.
void FillRegisters(UINT8 *fis, const AtaTaskFile &r) {
  // Byte 11 and bytes 14 to 19 are not touched, so a PIO Setup FIS can put its ending status in 15
  // and its transfer count in 16 and 17.
  fis[4] = r.lbaLow;
  fis[5] = r.lbaMid;
  fis[6] = r.lbaHigh;
  fis[7] = r.device;
  fis[8] = r.lbaLowExp;
  fis[9] = r.lbaMidExp;
  fis[10] = r.lbaHighExp;
  fis[12] = r.count;
  fis[13] = r.countExp;
}

}  // namespace

AhciHba::AhciHba(AhciHbaConfig config, Clock &clock, PciIoDevice &function) : config_(config), clock_(clock), function_(function) {
  // Both counts must be 1 to 32 before anything uses them: CAP stores them minus one, and port and
  // slot numbers are used as shifts in 32-bit masks.
  config_.ports = std::clamp<UINT32>(config_.ports, 1, 32);
  config_.slots = std::clamp<UINT32>(config_.slots, 1, 32);
  ports_.resize(config_.ports);
  ResetHba();
}

AhciHba::~AhciHba() = default;

// Attaching resets the port, so addresses and enables programmed earlier are lost. A port number
// out of range is ignored.
void AhciHba::Attach(UINT32 port, SataDrive *drive) {
  if (port >= ports_.size()) return;
  ports_[port].drive = drive;
  ResetPort(ports_[port], false);
}

// Recorded opcodes and armed faults survive a reset; the ports lose everything but their drive.
void AhciHba::ResetHba() {
  ghc_ = 0;
  is_ = 0;
  for (Port &p : ports_) ResetPort(p, false);
}

// A port as after reset: the engines off, the link as the drive makes it.
void AhciHba::ResetPort(Port &p, bool keepAddresses) {
  const UINT32 clb = p.clb, clbu = p.clbu, fb = p.fb, fbu = p.fbu;
  SataDrive *drive = p.drive;
  // Replacing the whole struct also drops the active command, pending deadlines and the stopped
  // flag, which is why the drive and the addresses are saved first.
  p = Port{};
  p.drive = drive;
  if (keepAddresses) {
    p.clb = clb;
    p.clbu = clbu;
    p.fb = fb;
    p.fbu = fbu;
  }
  if (config_.cpd) p.cmd |= kCmdCpd;
  if (!config_.sss) p.cmd |= kCmdSud;
  if (drive != nullptr && drive->Powered()) LinkUp(p);
}

// BSY (0x80) stays in PxTFD until TickPort sees the drive ready and delivers its signature, so a
// driver must wait for that before issuing commands.
void AhciHba::LinkUp(Port &p) {
  p.ssts = 0x133;  // device present and the link up, 6 Gb/s, active
  p.serr |= kSerrExchanged;
  p.tfd = 0x80;
  p.awaitingSignature = true;
}

UINT64 AhciHba::Read(UINT64 offset, UINT32 width) {
  (void)width;
  Tick();
  return Register(offset);
}

UINT32 AhciHba::Register(UINT64 offset) {
  switch (offset) {
    case kCap: {
      // Port and slot counts are stored minus one: 6 ports and 32 slots give 5 | 0x1F00 | 0x300000
      // = 0x301F05, before the optional capability bits.
      UINT32 cap = (config_.ports - 1) | (config_.slots - 1) << 8 | 3u << 20;
      if (config_.sclo) cap |= 1u << 24;
      if (config_.sss) cap |= 1u << 27;
      if (config_.s64a) cap |= 1u << 31;
      return cap;
    }
    case kGhc: return ghc_;
    case kIs: return is_;
    case kPi: return config_.implemented;
    case kVs: return 0x00010300;
    case kCap2: return 0;
    default: break;
  }
  if (offset < kPortBase) return 0;
  // With the AHCI layout, ports start at 0x100 and lie 0x80 apart: offset 0x1B8 is 0xB8 into the
  // port area, so port 1, register 0x38 (PxCI).
  const UINT64 index = (offset - kPortBase) / kPortStride;
  if (index >= ports_.size()) return 0;
  return PortRead(ports_[index], (offset - kPortBase) % kPortStride);
}

UINT32 AhciHba::PortRead(Port &p, UINT64 reg) {
  switch (reg) {
    case kPxClb: return p.clb;
    case kPxClbu: return p.clbu;
    case kPxFb: return p.fb;
    case kPxFbu: return p.fbu;
    case kPxIs: return p.is;
    case kPxIe: return p.ie;
    case kPxCmd: {
      UINT32 cmd = p.cmd;
      // The current slot is merged in on reading and not stored in p.cmd; slot 3 adds 0x300.
      if (p.active) cmd |= p.active->slot << 8;
      return cmd;
    }
    case kPxTfd: return p.tfd;
    case kPxSig: return p.sig;
    case kPxSsts: return p.ssts;
    case kPxSctl: return p.sctl;
    case kPxSerr: return p.serr;
    case kPxSact: return p.sact;
    case kPxCi: return p.ci;
    default: return 0;
  }
}

// No masks, write-1-to-clear rules or handshake timers apply here. Poking ST does not bring CR, so
// both bits must be given, and a poked PxCI waits for the next tick. PxIE and PxSCTL are not
// covered, and IS is not recomputed.
void AhciHba::Poke(UINT32 port, UINT64 portOffset, UINT32 value) {
  if (port >= ports_.size()) return;
  Port &p = ports_[port];
  switch (portOffset) {
    case kPxClb: p.clb = value; break;
    case kPxClbu: p.clbu = value; break;
    case kPxFb: p.fb = value; break;
    case kPxFbu: p.fbu = value; break;
    case kPxIs: p.is = value; break;
    case kPxCmd: p.cmd = value; break;
    case kPxTfd: p.tfd = value; break;
    case kPxSig: p.sig = value; break;
    case kPxSsts: p.ssts = value; break;
    case kPxSerr: p.serr = value; break;
    case kPxSact: p.sact = value; break;
    case kPxCi: p.ci = value; break;
    default: break;
  }
}

void AhciHba::Write(UINT64 offset, UINT32 width, UINT64 value64) {
  (void)width;
  // What fell due before this write must settle under the old register values.
  Tick();
  const UINT32 value = static_cast<UINT32>(value64);
  if (offset == kGhc) {
    // The reset is finished within this write and bit 0 is not stored, so a driver polling it
    // reads 0 straight away.
    if (value & 1) {
      // HBA reset: every port back to its reset state, each link reset.
      for (Port &p : ports_)
        if (p.drive != nullptr) p.drive->HardwareReset(clock_.NowNs());
      ResetHba();
      return;
    }
    ghc_ = value & 0x80000002u;
    return;
  }
  if (offset == kIs) {
    // A port whose enabled PxIS bits are still set raises its bit again at once. A driver has to
    // clear PxIS first and IS second.
    is_ &= ~value;
    UpdateGlobalIs();
    return;
  }
  if (offset < kPortBase) return;
  const UINT64 index = (offset - kPortBase) / kPortStride;
  if (index >= ports_.size()) return;
  PortWrite(static_cast<UINT32>(index), ports_[index], (offset - kPortBase) % kPortStride, value);
}

void AhciHba::PortWrite(UINT32 index, Port &p, UINT64 reg, UINT32 value) {
  const UINT64 now = clock_.NowNs();
  switch (reg) {
    // The list is 1 KB aligned and the FIS area 256-byte aligned, so low bits read back as 0:
    // writing 0x12345 leaves 0x12000 here but 0x12300 in PxFB.
    case kPxClb: p.clb = value & ~0x3FFu; break;
    case kPxClbu:
      // Without 64-bit addressing the upper halves are read-only.
      if (config_.s64a) p.clbu = value;
      break;
    case kPxFb: p.fb = value & ~0xFFu; break;
    case kPxFbu:
      if (config_.s64a) p.fbu = value;
      break;
    case kPxIs:
      p.is &= ~value;
      UpdateGlobalIs();
      break;
    case kPxIe:
      // Enabling an interrupt whose PxIS bit is already set raises IS immediately.
      p.ie = value;
      UpdateGlobalIs();
      break;
    case kPxCmd: {
      constexpr UINT32 kWritable = kCmdSt | kCmdSud | kCmdPod | kCmdFre | kCmdAtapi | kCmdDlae | kCmdAlpe | (1u << 17) | (1u << 23) | (1u << 27);
      const UINT32 before = p.cmd;
      // Bits outside the mask keep their old value, so a driver cannot set or clear CR and FR
      // itself; they follow in TickPort.
      UINT32 cmd = (before & ~kWritable) | (value & kWritable);
      // ICC: a request the HBA carries out at once, then reads 0 again.
      cmd &= 0x0FFFFFFFu;
      if (!config_.sss) cmd |= kCmdSud;
      // CLO reads 1 until the deadline, when TickPort clears it together with BSY and DRQ. Without
      // the SCLO capability the request is ignored.
      if ((value & kCmdClo) && config_.sclo) {
        cmd |= kCmdClo;
        p.cloAt = now + config_.handshakeNs;
      }
      // Only a change of FRE arms the timer; writing the same value again does not restart it.
      // With the default 2000 ns, a change at 10000 shows in FR at 12000. A deadline of 0 means
      // none is pending.
      if ((cmd ^ before) & kCmdFre) p.frAt = now + config_.handshakeNs;
      if ((cmd ^ before) & kCmdSt) {
        p.crAt = now + config_.handshakeNs;
        if (!(cmd & kCmdSt)) {
          // Stopping the engine drops what was issued; the drive finishes on its own.
          p.ci = 0;
          p.sact = 0;
          p.active.reset();
          // Clearing ST is how a driver recovers from an error stop short of an HBA reset; a
          // COMRESET leaves this flag as it is.
          p.stopped = false;
        }
      }
      p.cmd = cmd;
      break;
    }
    case kPxSctl: {
      const UINT32 det = value & 0xF;
      const UINT32 was = p.sctl & 0xF;
      p.sctl = value & 0xFFF;
      // Only the change to DET 1 resets the link, and only the change from 1 to 0 releases it, so
      // rewriting the same value does nothing more.
      if (det == 1 && was != 1) {
        // COMRESET: the link goes down and the drive resets.
        p.ssts = 0;
        p.tfd = 0x80;
        p.sig = 0xFFFFFFFF;
        p.awaitingSignature = false;
        // A link-up still pending from an earlier release is cancelled; it takes a new release to
        // arm another.
        p.linkAt = 0;
        if (p.drive != nullptr) p.drive->HardwareReset(now);
      } else if (det == 0 && was == 1) {
        // Drive power is sampled at the release. An empty or unpowered port arms nothing and
        // PxSSTS stays 0.
        if (p.drive != nullptr && p.drive->Powered() && !faults_.linkStaysDown) p.linkAt = now + config_.linkNs;
      }
      break;
    }
    case kPxSerr: p.serr &= ~value; break;
    case kPxSact:
      if (p.cmd & kCmdSt) p.sact |= value;
      break;
    case kPxCi:
      // Shifting a 32-bit value by 32 is undefined, hence the separate case; 8 slots give the mask
      // 0xFF. Bits are ORed in, so writing 0 withdraws nothing.
      if (p.cmd & kCmdSt) p.ci |= value & ((config_.slots == 32) ? 0xFFFFFFFFu : ((1u << config_.slots) - 1));
      // Starts the command now if the engine is running. If CR is still pending, the slot stays in
      // PxCI until the tick that sets CR.
      TickPort(index, p, now);
      break;
    default: break;
  }
}

// Bits are only added here: clearing PxIS leaves the port's IS bit set until the driver clears
// that too.
void AhciHba::UpdateGlobalIs() {
  for (UINT32 i = 0; i < ports_.size(); ++i)
    if (ports_[i].is & ports_[i].ie) is_ |= 1u << i;
}

void AhciHba::Tick() {
  const UINT64 now = clock_.NowNs();
  for (UINT32 i = 0; i < ports_.size(); ++i) {
    // The drive moves first so that the Busy checks in TickPort see its state at the same time.
    if (ports_[i].drive != nullptr) ports_[i].drive->Advance(now);
    TickPort(i, ports_[i], now);
  }
}

// The order lets one pass set CR, finish a command and start the next. At most one command
// finishes per pass, and its successor is timed from now, not from when the last one was due.
void AhciHba::TickPort(UINT32 index, Port &p, UINT64 now) {
  // While the fault is on, the deadline stays armed, so switching the fault off lets FR follow at
  // the next tick.
  if (p.frAt != 0 && now >= p.frAt && !faults_.frNeverFollows) {
    p.frAt = 0;
    p.cmd = (p.cmd & kCmdFre) ? (p.cmd | kCmdFr) : (p.cmd & ~kCmdFr);
  }
  if (p.crAt != 0 && now >= p.crAt) {
    const bool running = (p.cmd & kCmdSt) != 0;
    // The fault holds back only the falling edge; CR still rises after ST.
    if (running || !faults_.crNeverClears) {
      p.crAt = 0;
      p.cmd = running ? (p.cmd | kCmdCr) : (p.cmd & ~kCmdCr);
    }
  }
  if (p.cloAt != 0 && now >= p.cloAt) {
    p.cloAt = 0;
    p.cmd &= ~kCmdClo;
    p.tfd &= ~UINT32(ata::kStatusBsy | ata::kStatusDrq);
  }
  if (p.linkAt != 0 && now >= p.linkAt) {
    p.linkAt = 0;
    LinkUp(p);
  }
  if (p.awaitingSignature && p.drive != nullptr && !p.drive->Busy(now)) {
    // The drive's first register FIS: its signature and its status.
    p.awaitingSignature = false;
    p.sig = p.drive->Config().atapi ? kSignatureAtapi : kSignatureAta;
    p.tfd = 0x0150;
    // Register FIS type 0x34 with the interrupt bit, status 0x50 and error 0x01, matching PxTFD
    // 0x0150. PxSIG and PxTFD are updated even when FIS receive is off and PostFis drops this
    // copy.
    UINT8 fis[20] = {0x34, 0x40, 0x50, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01};
    if (p.drive->Config().atapi) {
      fis[5] = 0x14;
      fis[6] = 0xEB;
    }
    PostFis(p, 0x40, fis, sizeof fis);
    p.is |= kIsDhrs;
    UpdateGlobalIs();
  }
  if (p.active && now >= p.active->doneNs) FinishCommand(index, p);
  if (!p.active && p.ci != 0 && (p.cmd & kCmdSt) && (p.cmd & kCmdCr) && !p.stopped) StartCommand(index, p, now);
}

void AhciHba::PostFis(Port &p, UINT64 offset, const UINT8 *fis, size_t size) {
  // With FIS receive off, or no address programmed, the FIS is dropped quietly; callers still set
  // PxTFD and the interrupt bits.
  if (!(p.cmd & kCmdFre) || !(p.cmd & kCmdFr)) return;
  const UINT64 base = Join(p.fb, p.fbu);
  if (base == 0) return;
  UINT8 *area = Dma(base + offset, size);
  if (area == nullptr) {
    Fatal(p, kIsHbfs);
    return;
  }
  std::memcpy(area, fis, size);
}

// The slot stays set in PxCI and PxTFD is left alone, so after a failure during a command the
// driver still sees BSY.
void AhciHba::Fatal(Port &p, UINT32 bit) {
  p.is |= bit;
  p.stopped = true;
  p.active.reset();
  UpdateGlobalIs();
}

void AhciHba::StartCommand(UINT32 index, Port &p, UINT64 now) {
  // The slot remains in PxCI, so a later tick tries again once the drive is free.
  if (p.drive == nullptr || p.drive->Busy(now)) return;
  // The lowest issued slot goes first: PxCI 0x0C picks slot 2. The caller has checked that PxCI is
  // not 0, without which the search would not end.
  UINT32 slot = 0;
  while (!(p.ci & (1u << slot))) ++slot;
  Command c;
  c.slot = slot;
  c.headerAddress = Join(p.clb, p.clbu) + UINT64(slot) * 32;
  const UINT8 *header = Dma(c.headerAddress, 32);
  if (header == nullptr) return Fatal(p, kIsHbfs);
  UINT32 dw0 = 0, ctba = 0, ctbau = 0;
  std::memcpy(&dw0, header, 4);
  std::memcpy(&ctba, header + 8, 4);
  std::memcpy(&ctbau, header + 12, 4);
  c.write = (dw0 & 0x40) != 0;
  const UINT32 prdtl = dw0 >> 16;
  const UINT64 table = Join(ctba & ~0x7Fu, ctbau);
  // One request covers the 0x80 bytes before the PRDs and the whole list, so the loop below needs
  // no lookup of its own; 2 PRDs ask for 0xA0 bytes.
  const UINT8 *cfis = Dma(table, 0x80 + UINT64(prdtl) * 16);
  if (cfis == nullptr) return Fatal(p, kIsHbfs);
  AtaTaskFile &t = c.taskFile;
  t.command = cfis[2];
  t.features = cfis[3];
  t.lbaLow = cfis[4];
  t.lbaMid = cfis[5];
  t.lbaHigh = cfis[6];
  t.device = cfis[7];
  t.lbaLowExp = cfis[8];
  t.lbaMidExp = cfis[9];
  t.lbaHighExp = cfis[10];
  t.featuresExp = cfis[11];
  t.count = cfis[12];
  t.countExp = cfis[13];
  for (UINT32 i = 0; i < prdtl; ++i) {
    const UINT8 *prd = cfis + 0x80 + i * 16;
    UINT32 dba = 0, dbau = 0, dbc = 0;
    std::memcpy(&dba, prd, 4);
    std::memcpy(&dbau, prd + 4, 4);
    std::memcpy(&dbc, prd + 12, 4);
    // The byte count is 22 bits and stored minus one: 0x1FF means 512 bytes, and the largest value
    // means 4 MB.
    c.prds.emplace_back(Join(dba & ~1u, dbau), (dbc & 0x3FFFFF) + 1);
  }
  // Recorded before any check of the FIS, so refused and replayed commands appear too.
  issued_.emplace_back(index, t.command);
  p.tfd = (p.tfd & 0xFF00) | ata::kStatusBsy;
  // A replay is used up by the first command on any port, and the drive never hears of that
  // command.
  if (faults_.replay) {
    c.replay = faults_.replay;
    faults_.replay.reset();
    c.doneNs = now + c.replay->delayNs;
    p.active = std::move(c);
    return;
  }
  // Type 0x27 with the C bit marks a command. Anything else ends as an aborted command, through
  // the same error path as one the drive fails.
  const bool validFis = cfis[0] == 0x27 && (cfis[1] & 0x80) != 0;
  if (!validFis) {
    AtaCompletion refused;
    refused.status = ata::kStatusDrdy | ata::kStatusErr;
    refused.error = ata::kErrorAbrt;
    refused.doneNs = now + p.drive->Config().commandNs;
    c.completion = std::move(refused);
    c.doneNs = c.completion->doneNs;
    p.active = std::move(c);
    return;
  }
  // The plan gives direction and size, so outgoing data can be collected before Complete needs it.
  c.plan = p.drive->Plan(t, now);
  std::vector<UINT8> out;
  if (!c.plan.refused && (c.plan.phase == AtaDataPhase::PioOut || c.plan.phase == AtaDataPhase::DmaOut)) {
    // The drive asks for its data; PRDs that end short leave it waiting.
    UINT64 want = c.plan.bytes;
    for (const auto &[address, bytes] : c.prds) {
      if (want == 0) break;
      const UINT64 take = std::min<UINT64>(want, bytes);
      const UINT8 *src = Dma(address, take);
      if (src == nullptr) return Fatal(p, kIsHbfs);
      out.insert(out.end(), src, src + take);
      want -= take;
    }
    if (want != 0) {
      p.active = std::move(c);
      // The largest time keeps the command active with BSY set, so the driver times out. A
      // 1024-byte write with a single 512-byte PRD ends up here.
      p.active->doneNs = ~UINT64{0};
      return;
    }
  }
  // The drive does its work now; the guest sees data and status only when doneNs is reached.
  c.completion = p.drive->Complete(t, out, now);
  c.doneNs = c.completion->doneNs;
  p.active = std::move(c);
}

void AhciHba::FinishCommand(UINT32 index, Port &p) {
  (void)index;
  Command c = std::move(*p.active);
  // The port must be idle before anything below can call Fatal or return.
  p.active.reset();
  // Looked up again because the mapping may have gone since the command started.
  UINT8 *header = Dma(c.headerAddress, 32);
  if (header == nullptr) return Fatal(p, kIsHbfs);
  if (c.replay) {
    const AhciHbaFaults::Replay &r = *c.replay;
    UINT32 left = r.dataBytes;
    for (const auto &[address, bytes] : c.prds) {
      if (left == 0) break;
      const UINT32 take = std::min<UINT32>(left, bytes);
      // A PRD that cannot be reached is skipped without an error, but its bytes still count
      // towards the total.
      if (UINT8 *dst = Dma(address, take)) std::memset(dst, 0xA5, take);
      left -= take;
    }
    std::memcpy(header + 4, &r.prdbc, 4);
    if (r.pioSetup) PostFis(p, 0x20, r.pioSetup->data(), 20);
    if (r.d2h) PostFis(p, 0x40, r.d2h->data(), 20);
    p.tfd = r.tfd;
    p.is |= r.portIs;
    // A slot left issued hangs the port on it until the engine is stopped.
    if (r.clearCi)
      p.ci &= ~(1u << c.slot);
    else
      p.stopped = true;
    if (r.portIs & kIsFatal) p.stopped = true;
    UpdateGlobalIs();
    return;
  }
  const AtaCompletion &done = *c.completion;
  const bool error = (done.status & ata::kStatusErr) != 0;
  UINT32 moved = 0;
  if (!error && !done.dataIn.empty() && IsIn(c.plan.phase)) {
    UINT64 left = done.dataIn.size();
    const UINT8 *src = done.dataIn.data();
    for (const auto &[address, bytes] : c.prds) {
      if (left == 0) break;
      const UINT64 take = std::min<UINT64>(left, bytes);
      UINT8 *dst = Dma(address, take);
      if (dst == nullptr) return Fatal(p, kIsHbfs);
      std::memcpy(dst, src, take);
      src += take;
      left -= take;
      moved += static_cast<UINT32>(take);
    }
    // Written before the overflow check so that the driver can see how much fitted: 512 bytes into
    // a 256-byte PRD store 256 and then raise OFS.
    std::memcpy(header + 4, &moved, 4);
    if (left != 0) return Fatal(p, kIsOfs);
  } else if (!error && (c.plan.phase == AtaDataPhase::PioOut || c.plan.phase == AtaDataPhase::DmaOut)) {
    moved = static_cast<UINT32>(c.plan.bytes);
    std::memcpy(header + 4, &moved, 4);
  } else {
    std::memcpy(header + 4, &moved, 4);
  }
  const UINT8 status = done.status;
  const bool pio = IsPio(c.plan.phase) && !error;
  if (pio) {
    // The drive's PIO Setup FIS; for data in it carries the ending status.
    UINT8 fis[20] = {0x5F};
    fis[1] = static_cast<UINT8>(IsIn(c.plan.phase) ? 0x20 : 0x00);
    // This is the status at the start of the transfer, hence DRQ; the ending status goes in byte
    // 15.
    fis[2] = ata::kStatusDrdy | ata::kStatusDrq;
    fis[3] = done.error;
    FillRegisters(fis, done.registers);
    fis[15] = status;
    const UINT16 count = static_cast<UINT16>(std::min<UINT64>(c.plan.bytes, 0xFFFF));
    std::memcpy(fis + 16, &count, 2);
    PostFis(p, 0x20, fis, sizeof fis);
    p.is |= kIsPss;
  }
  // A successful PIO read ends with its PIO Setup FIS alone, so it sets PSS and not DHRS. PIO
  // writes get both, and errors get only this one.
  if (!pio || c.plan.phase == AtaDataPhase::PioOut) {
    UINT8 fis[20] = {0x34, 0x40};
    fis[2] = status;
    fis[3] = done.error;
    FillRegisters(fis, done.registers);
    PostFis(p, 0x40, fis, sizeof fis);
    p.is |= kIsDhrs;
  }
  // Error in the high byte, status in the low: error 0x04 with status 0x51 gives 0x0451.
  p.tfd = UINT32(done.error) << 8 | status;
  if (error) {
    // A task-file error stops the port; the command stays issued.
    p.is |= kIsTfes;
    p.stopped = true;
  } else {
    p.ci &= ~(1u << c.slot);
  }
  UpdateGlobalIs();
}

}  // namespace host
