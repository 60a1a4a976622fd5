// One owner for every OpenSSL object the package tool, the tests and the benchmarks make: each
// type frees its object with OpenSSL's own call, exactly once.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

template <auto Release>
struct OpenSslRelease {
    template <typename Object>
    void operator()(Object* object) const {
        Release(object);
    }
};

using UniqueBio = std::unique_ptr<BIO, OpenSslRelease<&BIO_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, OpenSslRelease<&EVP_PKEY_free>>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslRelease<&EVP_MD_CTX_free>>;
using UniqueCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslRelease<&EVP_CIPHER_CTX_free>>;
