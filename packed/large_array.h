// Fixed-size arrays for the encoder's big tables (search trees, hash heads, a block's
// matches and parse states). Filling a table of a few MB page by page costs a page fault
// per 4 KiB, which on a virtual machine can take longer than the search that fills it;
// where the system offers transparent huge pages (Linux), these arrays are taken straight
// from it, aligned to 2 MiB and marked for them, so that a table costs a fault per 2 MiB
// and its random walks miss the TLB less; arrays of a small input share one huge page
// (see large_array.cpp). Elsewhere, or when the system declines, they are ordinary zeroed
// memory. Either way the result of packing is the same.
#pragma once

#include <stddef.h>
#include <string.h>

#include <new>
#include <type_traits>

// Zeroed memory of `bytes` bytes (bytes > 0), nullptr if there is none to be had; its
// pages may be huge. Give it back with releaseLargeMemory and the same size.
void* allocateLargeMemory(size_t bytes);
void releaseLargeMemory(void* p, size_t bytes);

template <class T>
class LargeArray {
    static_assert(std::is_trivially_copyable<T>::value, "a large array is zeroed and copied as bytes");

public:
    LargeArray() = default;
    // count elements, all bytes zero. Throws std::bad_alloc if the memory cannot be had.
    explicit LargeArray(size_t count) : count_(count)
    {
        if (count == 0) return;
        if (count > size_t(-1) / sizeof(T)) throw std::bad_alloc();
        data_ = static_cast<T*>(allocateLargeMemory(count * sizeof(T)));
        if (!data_) throw std::bad_alloc();
    }
    LargeArray(size_t count, const T& value) : LargeArray(count) { fill(value); }
    ~LargeArray() { release(); }

    LargeArray(LargeArray&& other) noexcept : data_(other.data_), count_(other.count_)
    {
        other.data_ = nullptr;
        other.count_ = 0;
    }
    LargeArray& operator=(LargeArray&& other) noexcept
    {
        if (this != &other) {
            release();
            data_ = other.data_;
            count_ = other.count_;
            other.data_ = nullptr;
            other.count_ = 0;
        }
        return *this;
    }
    LargeArray(const LargeArray&) = delete;
    LargeArray& operator=(const LargeArray&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return count_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

    void fill(const T& value)
    {
        for (size_t i = 0; i < count_; ++i) data_[i] = value;
    }
    // Takes over the content of an array of the same size.
    void copyFrom(const LargeArray& other)
    {
        if (count_ > 0) memcpy(data_, other.data_, count_ * sizeof(T));
    }

private:
    void release()
    {
        if (data_) releaseLargeMemory(data_, count_ * sizeof(T));
        data_ = nullptr;
    }

    T* data_ = nullptr;
    size_t count_ = 0;
};
