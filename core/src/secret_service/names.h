// The bus names, object paths and interfaces of the freedesktop Secret
// Service API that this client uses.
#pragma once

namespace quorvane::secret_service {

inline constexpr const char* kServiceName = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
inline constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The path a reply carries where no object (or no prompt) is meant.
inline constexpr const char* kNoObject = "/";

}  // namespace quorvane::secret_service
