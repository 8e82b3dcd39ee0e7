/*
 * The settings store: named values ("subtree/key") persisted on the
 * settings partition, with handlers registered per subtree that receive
 * stored values when a subtree is loaded.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define SETTINGS_MAX_NAME_LEN 64
#define SETTINGS_MAX_VAL_LEN 256
#define SETTINGS_NAME_SEPARATOR '/'

/* Reads the value being loaded into data; returns bytes read or a negative error. */
using settings_read_cb = ssize_t (*)(void *cb_arg, void *data, size_t len);

struct settings_handler {
  const char *name;
  /* Current value of key (export side); optional. */
  int (*h_get)(const char *key, char *val, int val_len_max);
  /* A stored value for key (relative to the handler's name) during load. */
  int (*h_set)(const char *key, size_t len, settings_read_cb read_cb, void *cb_arg);
  /* All values of a load have been delivered. */
  int (*h_commit)(void);
  /* Writes every current value through export_func; optional. */
  int (*h_export)(int (*export_func)(const char *name, const void *val, size_t val_len));
  /* List link; owned by the store. */
  settings_handler *next;
};

/* A handler registered at link time. */
struct settings_static_registrar {
  explicit settings_static_registrar(settings_handler *h);
};
#define SETTINGS_STATIC_HANDLER_DEFINE(_hname, _tree, _get, _set, _commit, _export)           \
  static settings_handler _settings_handler_##_hname = {_tree, _get, _set, _commit, _export, \
                                                        nullptr};                             \
  static settings_static_registrar _settings_reg_##_hname{&_settings_handler_##_hname}

/* Opens the store on the settings partition; idempotent. 0 or a negative error. */
int settings_subsys_init(void);
/* Registers a handler: -EEXIST (or -EALREADY) when one with the name exists. */
int settings_register(settings_handler *handler);
/* Loads every stored key: each to the handler with the longest matching name. */
int settings_load(void);
/* Loads the keys under subtree (all for null), each to the handler with the
 * longest matching name, then commits the handlers under subtree and those
 * that received a key. 0, the first commit error or a flash error. */
int settings_load_subtree(const char *subtree);
/* Persists one key (any name); 0 or a negative error. A zero-length value deletes it.
 * -ENAMETOOLONG beyond SETTINGS_MAX_NAME_LEN, -EINVAL beyond SETTINGS_MAX_VAL_LEN,
 * -ENOSPC when the live values would not fit the partition's page. */
int settings_save_one(const char *name, const void *value, size_t val_len);
int settings_delete(const char *name);
/* Saves every handler's export output. */
int settings_save(void);
/* Calls every handler's commit. */
int settings_commit(void);

/* Name helpers for handlers: whether name equals key up to a separator or
 * end (the rest, after the separator, is returned in *next); the length of
 * the first element and the rest. */
int settings_name_steq(const char *name, const char *key, const char **next);
int settings_name_next(const char *name, const char **next);

/* Test hook: forgets the store's RAM state as a reset does (the opened
 * store, the handlers registered with settings_register, the lock); static
 * handlers stay. Call between kernel runs, then run a new one to "restart". */
void settings_test_reset(void);
