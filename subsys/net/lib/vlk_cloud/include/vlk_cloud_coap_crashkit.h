/*
 * The crash kit's cloud port: the kit's chunks go to the cloud resource
 * "chunks", the check for newer firmware to "ota/latest/url" (each with
 * the kit's project key in CoAP option 2429), and a found image is fetched
 * through the cloud's proxy download into FOTA download. A variant of the
 * check uses a separate project key and reports the modem firmware.
 *
 * One port operation at a time: a busy port answers -EBUSY at once. All
 * operations may sleep (they wait for the cloud's answers).
 */
#pragma once

#include "fota_download.h"

/* Bytes of chunk data acknowledged; 0 when the kit had nothing; -EBUSY
 * when another port operation runs; -1 on failure. */
int memfault_zephyr_port_post_data_return_size(void);
int memfault_zephyr_port_coap_post_data_return_size(void);

/* 1 and a heap URL in *download_url (update available), 0 no update, -1
 * error, -EBUSY busy, -ENOMEM. */
int memfault_zephyr_port_coap_get_download_url(char **download_url);
/* Frees *download_url (null too) and sets it null; 0. */
int memfault_zephyr_port_coap_release_download_url(char **download_url);

/* 1 download started, 0 no update, negative on failure. The download's
 * events go to memfault_fota_download_callback. */
int memfault_zephyr_fota_app_start(void);
int memfault_zephyr_fota_modem_start(void);
/* As memfault_zephyr_port_coap_get_download_url for modem firmware. */
int memfault_zephyr_fota_modem_get_download_url(char **download_url);

/* The modem project key: the pointer is kept, not copied; null for none. */
void memfault_zephyr_fota_modem_project_key_set(const char *key);
const char *memfault_zephyr_fota_modem_project_key_get(void);

/* The application's event handler of a download started here (an empty
 * default stands in while the application has none). Downloader thread. */
void memfault_fota_download_callback(const fota_download_evt *evt);

/* The project key of g_mflt_http_client_config (and its device-info
 * function) may be replaced only for one request at a time: whoever
 * replaces them holds this lock over replacement, request and restore.
 * Recursive for the holder; may sleep. */
void memfault_zephyr_port_config_lock(void);
/* Takes the lock without waiting: 0, or -EBUSY while another holds it (a
 * work queue that must keep answering does not wait for a long request). */
int memfault_zephyr_port_config_trylock(void);
void memfault_zephyr_port_config_unlock(void);
