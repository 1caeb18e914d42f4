#pragma once
namespace dsc::pkcs11 { class Module {}; class Session {}; }
