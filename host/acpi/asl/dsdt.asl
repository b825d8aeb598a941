// The board's DSDT: one Device per PCI root bridge. PciHostBridgeResDxe writes each root bridge's
// windows, legacy decoding and UID into the Names below at ready to boot, and the ECAM base into
// PEBS, keeping each integer's encoding: the placeholders are wide enough for any value they take
// (iasl writes 0 and 1 as ZeroOp and OneOp, which hold nothing else). IpmiTransportRt writes the
// BMC's Names at the end of DXE.
DefinitionBlock ("dsdt.aml", "DSDT", 2, "QELVAR", "QLRVAR  ", 0x00000001)
{
    Name (PEBS, 0x7FFFFFF0)

    Scope (\_SB)
    {
        // A root bridge's current resources from its Names: buses, I/O, memory below and above
        // 4 GB. Arg6 is a package of the above-4 GB base, limit and length.
        Method (RBRS, 7, Serialized)
        {
            Name (RBUF, ResourceTemplate ()
            {
                WordBusNumber (ResourceProducer, MinFixed, MaxFixed, PosDecode,
                    0x0000, 0x0000, 0x00FF, 0x0000, 0x0100,,, BUSN)
                DWordIO (ResourceProducer, MinFixed, MaxFixed, PosDecode, EntireRange,
                    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,,, IOW0, TypeStatic, DenseTranslation)
                DWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, NonCacheable, ReadWrite,
                    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,,, MEM0, AddressRangeMemory, TypeStatic)
                QWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, Cacheable, ReadWrite,
                    0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000,,, MEM1, AddressRangeMemory, TypeStatic)
            })
            CreateWordField (RBUF, \_SB.RBRS.BUSN._MIN, BMIN)
            CreateWordField (RBUF, \_SB.RBRS.BUSN._MAX, BMAX)
            CreateWordField (RBUF, \_SB.RBRS.BUSN._LEN, BLEN)
            CreateDWordField (RBUF, \_SB.RBRS.IOW0._MIN, IMIN)
            CreateDWordField (RBUF, \_SB.RBRS.IOW0._MAX, IMAX)
            CreateDWordField (RBUF, \_SB.RBRS.IOW0._LEN, ILEN)
            CreateDWordField (RBUF, \_SB.RBRS.MEM0._MIN, MMIN)
            CreateDWordField (RBUF, \_SB.RBRS.MEM0._MAX, MMAX)
            CreateDWordField (RBUF, \_SB.RBRS.MEM0._LEN, MLEN)
            CreateQWordField (RBUF, \_SB.RBRS.MEM1._MIN, QMIN)
            CreateQWordField (RBUF, \_SB.RBRS.MEM1._MAX, QMAX)
            CreateQWordField (RBUF, \_SB.RBRS.MEM1._LEN, QLEN)
            BMIN = Arg0
            BLEN = Arg1
            If (Arg1) { BMAX = Arg0 + Arg1 - 1 }
            IMIN = Arg2
            ILEN = Arg3
            If (Arg3) { IMAX = Arg2 + Arg3 - 1 }
            MMIN = Arg4
            MLEN = Arg5
            If (Arg5) { MMAX = Arg4 + Arg5 - 1 }
            QMIN = DerefOf (Arg6 [0])
            QMAX = DerefOf (Arg6 [1])
            QLEN = DerefOf (Arg6 [2])
            Return (RBUF)
        }

        Device (PCI0)
        {
            Name (CPRB, Zero)
            Name (LVGA, Zero)
            Name (STAV, One)
            Name (BRB_, 0x7FFFFFF0)
            Name (BRL_, 0x7FFFFFF0)
            Name (IOB_, 0x7FFFFFF0)
            Name (IOL_, 0x7FFFFFF0)
            Name (MBB_, 0x7FFFFFF0)
            Name (MBL_, 0x7FFFFFF0)
            Name (MAB_, 0x7FFFFFFFFFFFFFF0)
            Name (MAM_, 0x7FFFFFFFFFFFFFF0)
            Name (MAL_, 0x7FFFFFFFFFFFFFF0)
            Name (_UID, 0x7FFFFFF0)
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_SEG, Zero)
            Method (_BBN, 0, NotSerialized)
            {
                Return (BRB_)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (STAV)
                {
                    Return (0x0F)
                }
                Return (Zero)
            }
            Method (_CRS, 0, NotSerialized)
            {
                Return (RBRS (BRB_, BRL_, IOB_, IOL_, MBB_, MBL_, Package (0x03) { MAB_, MAM_, MAL_ }))
            }
        }

        Device (PCI1)
        {
            Name (CPRB, Zero)
            Name (LVGA, Zero)
            Name (STAV, One)
            Name (BRB_, 0x7FFFFFF0)
            Name (BRL_, 0x7FFFFFF0)
            Name (IOB_, 0x7FFFFFF0)
            Name (IOL_, 0x7FFFFFF0)
            Name (MBB_, 0x7FFFFFF0)
            Name (MBL_, 0x7FFFFFF0)
            Name (MAB_, 0x7FFFFFFFFFFFFFF0)
            Name (MAM_, 0x7FFFFFFFFFFFFFF0)
            Name (MAL_, 0x7FFFFFFFFFFFFFF0)
            Name (_UID, 0x7FFFFFF0)
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_SEG, Zero)
            Method (_BBN, 0, NotSerialized)
            {
                Return (BRB_)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (STAV)
                {
                    Return (0x0F)
                }
                Return (Zero)
            }
            Method (_CRS, 0, NotSerialized)
            {
                Return (RBRS (BRB_, BRL_, IOB_, IOL_, MBB_, MBL_, Package (0x03) { MAB_, MAM_, MAL_ }))
            }
        }

        Device (PCI2)
        {
            Name (CPRB, Zero)
            Name (LVGA, Zero)
            Name (STAV, One)
            Name (BRB_, 0x7FFFFFF0)
            Name (BRL_, 0x7FFFFFF0)
            Name (IOB_, 0x7FFFFFF0)
            Name (IOL_, 0x7FFFFFF0)
            Name (MBB_, 0x7FFFFFF0)
            Name (MBL_, 0x7FFFFFF0)
            Name (MAB_, 0x7FFFFFFFFFFFFFF0)
            Name (MAM_, 0x7FFFFFFFFFFFFFF0)
            Name (MAL_, 0x7FFFFFFFFFFFFFF0)
            Name (_UID, 0x7FFFFFF0)
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_SEG, Zero)
            Method (_BBN, 0, NotSerialized)
            {
                Return (BRB_)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (STAV)
                {
                    Return (0x0F)
                }
                Return (Zero)
            }
            Method (_CRS, 0, NotSerialized)
            {
                Return (RBRS (BRB_, BRL_, IOB_, IOL_, MBB_, MBL_, Package (0x03) { MAB_, MAM_, MAL_ }))
            }
        }

        Device (PCI3)
        {
            Name (CPRB, Zero)
            Name (LVGA, Zero)
            Name (STAV, One)
            Name (BRB_, 0x7FFFFFF0)
            Name (BRL_, 0x7FFFFFF0)
            Name (IOB_, 0x7FFFFFF0)
            Name (IOL_, 0x7FFFFFF0)
            Name (MBB_, 0x7FFFFFF0)
            Name (MBL_, 0x7FFFFFF0)
            Name (MAB_, 0x7FFFFFFFFFFFFFF0)
            Name (MAM_, 0x7FFFFFFFFFFFFFF0)
            Name (MAL_, 0x7FFFFFFFFFFFFFF0)
            Name (_UID, 0x7FFFFFF0)
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_SEG, Zero)
            Method (_BBN, 0, NotSerialized)
            {
                Return (BRB_)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (STAV)
                {
                    Return (0x0F)
                }
                Return (Zero)
            }
            Method (_CRS, 0, NotSerialized)
            {
                Return (RBRS (BRB_, BRL_, IOB_, IOL_, MBB_, MBL_, Package (0x03) { MAB_, MAM_, MAL_ }))
            }
        }

        // The BMC's system interface: SRVV takes the IPMI version the BMC reported (BCD 0xMMmm, so
        // its placeholder is a Word) and the Name of the interface in use (KCSD, BTID or SSIS)
        // becomes One.
        Device (BMC0)
        {
            Name (_HID, "IPI0001")
            Name (_UID, Zero)
            Name (SRVV, 0x0100)
            Name (KCSD, Zero)
            Name (BTID, Zero)
            Name (SSIS, Zero)
            Method (_STA, 0, NotSerialized)
            {
                If (KCSD | BTID | SSIS)
                {
                    Return (0x0F)
                }
                Return (Zero)
            }
            Method (_IFT, 0, NotSerialized)
            {
                If (KCSD)
                {
                    Return (One)
                }
                If (BTID)
                {
                    Return (0x03)
                }
                If (SSIS)
                {
                    Return (0x04)
                }
                Return (Zero)
            }
            Method (_SRV, 0, NotSerialized)
            {
                Return (SRVV)
            }
            Name (_CRS, ResourceTemplate ()
            {
                IO (Decode16, 0x0CA2, 0x0CA2, 0x00, 0x01)
                IO (Decode16, 0x0CA3, 0x0CA3, 0x00, 0x01)
            })
        }
    }
}
