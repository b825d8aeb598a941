/*
 * The board's fixed ACPI description table, compiled by iasl. The ACPI table service fills in the
 * FACS and DSDT addresses when it links the tables.
 * Format: [ByteLength]  FieldName : FieldValue
 */

[0004]                    Signature : "FACP"    [Fixed ACPI Description Table (FADT)]
[0004]                 Table Length : 00000114
[0001]                     Revision : 06
[0001]                     Checksum : 15
[0006]                       Oem ID : "QELVAR"
[0008]                 Oem Table ID : "QLRVAR  "
[0004]                 Oem Revision : 00000001
[0004]              Asl Compiler ID : "INTL"
[0004]        Asl Compiler Revision : 20200925

[0004]                 FACS Address : 00000000
[0004]                 DSDT Address : 00000000
[0001]                        Model : 00
[0001]                   PM Profile : 04 [Enterprise Server]
[0002]                SCI Interrupt : 0009
[0004]             SMI Command Port : 000000B2
[0001]            ACPI Enable Value : A0
[0001]           ACPI Disable Value : A1
[0001]               S4BIOS Command : 00
[0001]              P-State Control : 00
[0004]     PM1A Event Block Address : 00000800
[0004]     PM1B Event Block Address : 00000000
[0004]   PM1A Control Block Address : 00000804
[0004]   PM1B Control Block Address : 00000000
[0004]    PM2 Control Block Address : 00000000
[0004]       PM Timer Block Address : 00000808
[0004]           GPE0 Block Address : 00000820
[0004]           GPE1 Block Address : 00000000
[0001]       PM1 Event Block Length : 04
[0001]     PM1 Control Block Length : 02
[0001]     PM2 Control Block Length : 00
[0001]        PM Timer Block Length : 04
[0001]            GPE0 Block Length : 08
[0001]            GPE1 Block Length : 00
[0001]             GPE1 Base Offset : 00
[0001]                 _CST Support : 00
[0002]                   C2 Latency : 0000
[0002]                   C3 Latency : 0000
[0002]               CPU Cache Size : 0000
[0002]           Cache Flush Stride : 0000
[0001]            Duty Cycle Offset : 00
[0001]             Duty Cycle Width : 00
[0001]          RTC Day Alarm Index : 00
[0001]        RTC Month Alarm Index : 00
[0001]            RTC Century Index : 32
[0002]   Boot Flags (decoded below) : 0001
               Legacy Devices Supported (V2) : 1
            8042 Present on ports 60/64 (V2) : 0
                        VGA Not Present (V4) : 0
                      MSI Not Supported (V4) : 0
                PCIe ASPM Not Supported (V4) : 0
                   CMOS RTC Not Present (V5) : 0
[0001]                     Reserved : 00
[0004]        Flags (decoded below) : 00000581
      WBINVD instruction is operational (V1) : 1
              WBINVD flushes all caches (V1) : 0
                    All CPUs support C1 (V1) : 0
                  C2 works on MP system (V1) : 0
            Control Method Power Button (V1) : 0
            Control Method Sleep Button (V1) : 0
        RTC wake not in fixed reg space (V1) : 0
            RTC can wake system from S4 (V1) : 1
                        32-bit PM Timer (V1) : 1
                      Docking Supported (V1) : 0
               Reset Register Supported (V2) : 1
                            Sealed Case (V3) : 0
                    Headless - No Video (V3) : 0
        Use native instr after SLP_TYPx (V3) : 0
              PCIEXP_WAK Bits Supported (V4) : 0
                     Use Platform Timer (V4) : 0
               RTC_STS valid on S4 wake (V4) : 0
                Remote Power-on capable (V4) : 0
                 Use APIC Cluster Model (V4) : 0
     Use APIC Physical Destination Mode (V4) : 0
                       Hardware Reduced (V5) : 0
                      Low Power S0 Idle (V5) : 0

[0012]               Reset Register : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 08
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 01 [Byte Access:8]
[0008]                      Address : 0000000000000CF9

[0001]         Value to cause reset : 06
[0002]    ARM Flags (decoded below) : 0000
                              PSCI Compliant : 0
                       Must use HVC for PSCI : 0

[0001]          FADT Minor Revision : 01
[0008]                 FACS Address : 0000000000000000
[0008]                 DSDT Address : 0000000000000000
[0012]             PM1A Event Block : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 20
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 02 [Word Access:16]
[0008]                      Address : 0000000000000800

[0012]             PM1B Event Block : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 00
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 00 [Undefined/Legacy]
[0008]                      Address : 0000000000000000

[0012]           PM1A Control Block : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 10
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 02 [Word Access:16]
[0008]                      Address : 0000000000000804

[0012]           PM1B Control Block : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 00
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 00 [Undefined/Legacy]
[0008]                      Address : 0000000000000000

[0012]            PM2 Control Block : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 00
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 00 [Undefined/Legacy]
[0008]                      Address : 0000000000000000

[0012]               PM Timer Block : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 20
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 03 [DWord Access:32]
[0008]                      Address : 0000000000000808

[0012]                   GPE0 Block : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 40
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 01 [Byte Access:8]
[0008]                      Address : 0000000000000820

[0012]                   GPE1 Block : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 00
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 00 [Undefined/Legacy]
[0008]                      Address : 0000000000000000


[0012]       Sleep Control Register : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 08
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 01 [Byte Access:8]
[0008]                      Address : 0000000000000000

[0012]        Sleep Status Register : [Generic Address Structure]
[0001]                     Space ID : 01 [SystemIO]
[0001]                    Bit Width : 08
[0001]                   Bit Offset : 00
[0001]         Encoded Access Width : 01 [Byte Access:8]
[0008]                      Address : 0000000000000000

[0008]                Hypervisor ID : 0000000000000000

Raw Table Data: Length 276 (0x114)

    0000: 46 41 43 50 14 01 00 00 06 15 51 45 4C 56 41 52  // FACP......QELVAR
    0010: 51 4C 52 56 41 52 20 20 01 00 00 00 49 4E 54 4C  // QLRVAR  ....INTL
    0020: 25 09 20 20 00 00 00 00 00 00 00 00 00 04 09 00  // %.  ............
    0030: B2 00 00 00 A0 A1 00 00 00 08 00 00 00 00 00 00  // ................
    0040: 04 08 00 00 00 00 00 00 00 00 00 00 08 08 00 00  // ................
    0050: 20 08 00 00 00 00 00 00 04 02 00 04 08 00 00 00  //  ...............
    0060: 00 00 00 00 00 00 00 00 00 00 00 00 32 01 00 00  // ............2...
    0070: 81 05 00 00 01 08 00 01 F9 0C 00 00 00 00 00 00  // ................
    0080: 06 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00  // ................
    0090: 00 00 00 00 01 20 00 02 00 08 00 00 00 00 00 00  // ..... ..........
    00A0: 01 00 00 00 00 00 00 00 00 00 00 00 01 10 00 02  // ................
    00B0: 04 08 00 00 00 00 00 00 01 00 00 00 00 00 00 00  // ................
    00C0: 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00  // ................
    00D0: 01 20 00 03 08 08 00 00 00 00 00 00 01 40 00 01  // . ...........@..
    00E0: 20 08 00 00 00 00 00 00 01 00 00 00 00 00 00 00  //  ...............
    00F0: 00 00 00 00 01 08 00 01 00 00 00 00 00 00 00 00  // ................
    0100: 01 08 00 01 00 00 00 00 00 00 00 00 00 00 00 00  // ................
    0110: 00 00 00 00                                      // ....
