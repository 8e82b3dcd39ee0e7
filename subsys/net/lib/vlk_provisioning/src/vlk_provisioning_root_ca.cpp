/*
 * Root CA certificate of the provisioning service, installed into the
 * modem at start when its security tag is empty.
 */
#include "vlk_provisioning_coap.h"

const char cert_coap_root_ca_pem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBtzCCAV2gAwIBAgIUNLl9F4tG8clDcc6idhpas2He2l4wCgYIKoZIzj0EAwIw\n"
    "MTEhMB8GA1UEAwwYVkxLIFByb3Zpc2lvbmluZyBSb290IENBMQwwCgYDVQQKDANW\n"
    "TEswHhcNMjYxMjE1MTkwNjEwWhcNNDYxMjEwMTkwNjEwWjAxMSEwHwYDVQQDDBhW\n"
    "TEsgUHJvdmlzaW9uaW5nIFJvb3QgQ0ExDDAKBgNVBAoMA1ZMSzBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABL4ij9w9rPHg/a9VtnxZ0FYEzy+WObzaFu+aPBLfRXrL\n"
    "NFKP0gvKSjVqzVVu+dFHH4wLjpvE/QMNbKhzR7v4JA6jUzBRMB0GA1UdDgQWBBSl\n"
    "NbZLUdmd+KVmSIThffzV9w4eJzAfBgNVHSMEGDAWgBSlNbZLUdmd+KVmSIThffzV\n"
    "9w4eJzAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIDk7NWCt705n\n"
    "V/yaNJz83oUeAbreNBEMHe8V6ZG2pMhGAiEAzVrQY7xvIRm4ZrPdawT0USia5E+g\n"
    "/kVrRbO2kA4kFSU=\n"
    "-----END CERTIFICATE-----\n"
    ;
const size_t cert_coap_root_ca_pem_size = sizeof(cert_coap_root_ca_pem) - 1;
