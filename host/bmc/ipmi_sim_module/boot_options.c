/*
 * An ipmi_sim module that keeps the system boot options the firmware reads as IPMI 2.0 has them:
 * parameter 0 (set in progress), 4 (boot info acknowledge, written through its mask) and 5 (boot
 * flags, all five bytes). ipmi_sim 2.0.33 keeps only the boot device selector of parameter 5,
 * answers parameter 4 without its acknowledge bytes and refuses parameter 0; loaded with
 * `loadlib`, this module answers Get and Set System Boot Options in its place, so ipmitool and the
 * firmware meet on one BMC. Other parameters answer "parameter not supported".
 */
#include <string.h>

#include <OpenIPMI/mcserv.h>
#include <OpenIPMI/serv.h>

enum {
  kNetFnChassis = 0x00,
  kSetSystemBootOptions = 0x08,
  kGetSystemBootOptions = 0x09,
  kParameterVersion = 0x01,
  kOk = 0x00,
  kParameterNotSupported = 0x80,
  kSetInProgressActive = 0x81,
  kRequestDataLengthInvalid = 0xC7,
  kInvalidDataField = 0xCC,
};

static struct {
  unsigned char setInProgress;   /* bits 1:0 */
  unsigned char acknowledge;     /* boot initiator acknowledge data */
  unsigned char flags[5];        /* boot flags, data 1 to 5 */
} boot;

static void Answer(unsigned char *rdata, unsigned int *rdata_len, unsigned char code) {
  rdata[0] = code;
  *rdata_len = 1;
}

static void GetBootOption(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data) {
  (void)mc, (void)cb_data;
  if (msg->len < 3) { Answer(rdata, rdata_len, kRequestDataLengthInvalid); return; }
  const unsigned char parameter = msg->data[0] & 0x7F;
  rdata[0] = kOk;
  rdata[1] = kParameterVersion;
  rdata[2] = parameter;
  switch (parameter) {
    case 0:
      rdata[3] = boot.setInProgress;
      *rdata_len = 4;
      return;
    case 4:
      rdata[3] = 0x00; /* the write mask reads back as 0 */
      rdata[4] = boot.acknowledge;
      *rdata_len = 5;
      return;
    case 5:
      memcpy(rdata + 3, boot.flags, sizeof(boot.flags));
      *rdata_len = 8;
      return;
    default:
      { Answer(rdata, rdata_len, kParameterNotSupported); return; }
  }
}

static void SetBootOption(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data) {
  (void)mc, (void)cb_data;
  if (msg->len < 1) { Answer(rdata, rdata_len, kRequestDataLengthInvalid); return; }
  const unsigned char parameter = msg->data[0] & 0x7F;
  const unsigned char *value = msg->data + 1;
  const unsigned int length = msg->len - 1;
  switch (parameter) {
    case 0:
      if (length != 1) { Answer(rdata, rdata_len, kRequestDataLengthInvalid); return; }
      switch (value[0] & 3) {
        case 1:
          if (boot.setInProgress == 1) { Answer(rdata, rdata_len, kSetInProgressActive); return; }
          boot.setInProgress = 1;
          break;
        case 0:
        case 2: /* commit write: nothing is held back, so it completes */
          boot.setInProgress = 0;
          break;
        default:
          { Answer(rdata, rdata_len, kInvalidDataField); return; }
      }
      { Answer(rdata, rdata_len, kOk); return; }
    case 4:
      if (length != 2) { Answer(rdata, rdata_len, kRequestDataLengthInvalid); return; }
      boot.acknowledge = (unsigned char)((boot.acknowledge & ~value[0]) | (value[1] & value[0]));
      { Answer(rdata, rdata_len, kOk); return; }
    case 5:
      if (length != sizeof(boot.flags)) { Answer(rdata, rdata_len, kRequestDataLengthInvalid); return; }
      memcpy(boot.flags, value, sizeof(boot.flags));
      { Answer(rdata, rdata_len, kOk); return; }
    default:
      { Answer(rdata, rdata_len, kParameterNotSupported); return; }
  }
}

int ipmi_sim_module_print_version(sys_data_t *sys, char *options) {
  (void)sys, (void)options;
  return 0;
}

int ipmi_sim_module_init(sys_data_t *sys, const char *options) {
  (void)sys, (void)options;
  int rv = ipmi_emu_register_cmd_handler(kNetFnChassis, kGetSystemBootOptions, GetBootOption, NULL);
  if (rv == 0) rv = ipmi_emu_register_cmd_handler(kNetFnChassis, kSetSystemBootOptions, SetBootOption, NULL);
  return rv;
}
