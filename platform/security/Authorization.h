// Authorization Services stand-in: authorization references and rights.
//
// AuthorizationCreate without rights succeeds. With the right kSMRightBlessPrivilegedHelper and
// kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights it asks the agent, blocking
// the calling thread meanwhile: FERROWAN_AUTHORIZATION=allow|deny, else the controlling terminal
// (a yes/no question), else deny. Allowed -> errAuthorizationSuccess; refused or cancelled ->
// errAuthorizationCanceled; extending rights without interaction allowed ->
// errAuthorizationInteractionNotAllowed.
//
// Thread: any thread; calls are independent. A reference is freed with AuthorizationFree once.
#pragma once

#include <cstddef>
#include <cstdint>

using OSStatus = int32_t;
using AuthorizationFlags = uint32_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

struct AuthorizationItem {
  const char* name;
  size_t valueLength;
  void* value;
  uint32_t flags;
};

struct AuthorizationItemSet {
  uint32_t count;
  AuthorizationItem* items;
};
using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Whether `authorization` holds the right `name` (used by the blessing service).
bool AuthorizationHoldsRight(AuthorizationRef authorization, const char* name);
